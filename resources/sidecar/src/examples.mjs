/**
 * The example maps offered at the first start, in Italian and English. Fixed
 * content and positions, so every first start makes the same maps. Laid out so
 * that no title or connection label covers another in either language: nodes
 * joined by a connection never sit straight above each other, and no line or
 * curve runs through a box or a label that is not its own.
 */

/**
 * @typedef {object} ExampleNode
 * @property {string} key              name used by children and connections
 * @property {string | null} parent    key of the parent ("root" for the root), null for top level
 * @property {'topic' | 'node'} type
 * @property {string} title
 * @property {string} [entityType]
 * @property {{ markdown?: string, notes?: string[] }} [content]
 * @property {Record<string, unknown>} [metadata]
 * @property {number} x
 * @property {number} y
 */

/**
 * @typedef {object} ExampleMap
 * @property {string} title
 * @property {{ content: { markdown?: string, notes?: string[] } }} root
 * @property {ExampleNode[]} nodes
 * @property {{ from: string, to: string, qualifier?: string, label?: string }[]} connections
 */

/** @type {Record<'it' | 'en', ExampleMap[]>} */
export const EXAMPLE_MAPS = {
  it: [
    {
      title: 'Esempio: il ponte vecchio di Valdarno',
      root: {
        content: {
          markdown:
            "Un'indagine di esempio: **perché il ponte è stato chiuso?**\n\nOgni nodo raccoglie un pezzo della storia; i legami dicono *chi*, *dove*, *quando* e che cosa sostiene o smentisce cosa.",
          notes: ['Apri la vista Documento per leggere la mappa come un testo.'],
        },
      },
      nodes: [
        { key: 'facts', parent: 'root', type: 'topic', title: 'I fatti', x: 330, y: -220 },
        {
          key: 'closure',
          parent: 'facts',
          type: 'node',
          title: 'Chiusura del ponte',
          entityType: 'evento',
          content: { markdown: 'Il ponte è chiuso al traffico dal **3 marzo** per "verifiche strutturali".', notes: ['Data da confermare con una seconda fonte.'] },
          x: 980,
          y: -330,
        },
        {
          key: 'council',
          parent: 'facts',
          type: 'node',
          title: 'Ufficio tecnico comunale',
          entityType: 'organizzazione',
          content: { markdown: "Ha firmato l'ordinanza di chiusura." },
          x: 660,
          y: -200,
        },
        { key: 'people', parent: 'root', type: 'topic', title: 'Persone e luoghi', x: 330, y: 20 },
        {
          key: 'engineer',
          parent: 'people',
          type: 'node',
          title: 'Ing. Marta Ricci',
          entityType: 'persona',
          content: { markdown: 'Ha curato il collaudo del 2009.', notes: ['Chiedere un\'intervista.'] },
          x: 640,
          y: -40,
        },
        {
          key: 'river',
          parent: 'people',
          type: 'node',
          title: 'Argine nord',
          entityType: 'luogo',
          content: { markdown: "Le foto mostrano erosione vicino al pilone centrale." },
          x: 820,
          y: 90,
        },
        { key: 'sources', parent: 'root', type: 'topic', title: 'Fonti da verificare', x: 330, y: 240 },
        {
          key: 'article',
          parent: 'sources',
          type: 'node',
          title: 'Articolo del giornale locale',
          entityType: 'url',
          metadata: { url: 'https://example.org/notizie/ponte-chiuso' },
          content: { markdown: 'Riporta la chiusura ma non cita perizie.' },
          x: 1040,
          y: 300,
        },
      ],
      connections: [
        { from: 'council', to: 'closure', qualifier: 'who' },
        { from: 'river', to: 'closure', qualifier: 'where' },
        { from: 'engineer', to: 'river', qualifier: 'causes' },
        { from: 'article', to: 'closure', qualifier: 'supports' },
        { from: 'engineer', to: 'council', qualifier: 'Chi ha chiesto la perizia?' },
      ],
    },
    {
      title: 'Esempio: come si usa Velmorant',
      root: {
        content: { markdown: 'Una mappa per orientarsi: **costruisci**, **cerca**, **scrivi**.' },
      },
      nodes: [
        {
          key: 'plan',
          parent: 'root',
          type: 'topic',
          title: 'Costruisci nel Plan View',
          content: { markdown: 'Doppio clic per un nuovo nodo, trascina per collegare.', notes: ['Ctrl+Z annulla ogni modifica.'] },
          x: 600,
          y: -180,
        },
        {
          key: 'research',
          parent: 'root',
          type: 'topic',
          title: 'Cerca e cita le fonti',
          content: { markdown: 'Il pannello Ricerca trova pagine web e ne salva il testo per citarlo.' },
          x: 330,
          y: 10,
        },
        {
          key: 'write',
          parent: 'root',
          type: 'topic',
          title: 'Scrivi il documento',
          content: { markdown: 'La vista Documento segue la mappa, con note e bibliografia.' },
          x: 640,
          y: 170,
        },
      ],
      connections: [
        { from: 'research', to: 'plan', qualifier: 'supports' },
        { from: 'plan', to: 'write', qualifier: 'Che cosa viene prima?', label: 'poi' },
      ],
    },
  ],
  en: [
    {
      title: 'Example: the old Valdarno bridge',
      root: {
        content: {
          markdown:
            'An example investigation: **why was the bridge closed?**\n\nEach node holds one piece of the story; links say *who*, *where*, *when* and what supports or refutes what.',
          notes: ['Open the Document view to read the map as a text.'],
        },
      },
      nodes: [
        { key: 'facts', parent: 'root', type: 'topic', title: 'The facts', x: 330, y: -220 },
        {
          key: 'closure',
          parent: 'facts',
          type: 'node',
          title: 'Bridge closure',
          entityType: 'event',
          content: { markdown: 'The bridge has been closed to traffic since **3 March** for "structural checks".', notes: ['Date to confirm with a second source.'] },
          x: 980,
          y: -330,
        },
        {
          key: 'council',
          parent: 'facts',
          type: 'node',
          title: 'Council engineering office',
          entityType: 'organisation',
          content: { markdown: 'Signed the closure order.' },
          x: 660,
          y: -200,
        },
        { key: 'people', parent: 'root', type: 'topic', title: 'People and places', x: 330, y: 20 },
        {
          key: 'engineer',
          parent: 'people',
          type: 'node',
          title: 'Eng. Marta Ricci',
          entityType: 'person',
          content: { markdown: 'Led the 2009 load test.', notes: ['Ask for an interview.'] },
          x: 640,
          y: -40,
        },
        {
          key: 'river',
          parent: 'people',
          type: 'node',
          title: 'North embankment',
          entityType: 'place',
          content: { markdown: 'Photos show erosion near the central pier.' },
          x: 820,
          y: 90,
        },
        { key: 'sources', parent: 'root', type: 'topic', title: 'Sources to check', x: 330, y: 240 },
        {
          key: 'article',
          parent: 'sources',
          type: 'node',
          title: 'Local newspaper article',
          entityType: 'url',
          metadata: { url: 'https://example.org/news/bridge-closed' },
          content: { markdown: 'Reports the closure but quotes no survey.' },
          x: 1040,
          y: 300,
        },
      ],
      connections: [
        { from: 'council', to: 'closure', qualifier: 'who' },
        { from: 'river', to: 'closure', qualifier: 'where' },
        { from: 'engineer', to: 'river', qualifier: 'causes' },
        { from: 'article', to: 'closure', qualifier: 'supports' },
        { from: 'engineer', to: 'council', qualifier: 'Who asked for the survey?' },
      ],
    },
    {
      title: 'Example: getting around Velmorant',
      root: {
        content: { markdown: 'A map to find your way: **build**, **research**, **write**.' },
      },
      nodes: [
        {
          key: 'plan',
          parent: 'root',
          type: 'topic',
          title: 'Build in Plan View',
          content: { markdown: 'Double-click for a new node, drag to connect.', notes: ['Ctrl+Z undoes every change.'] },
          x: 600,
          y: -180,
        },
        {
          key: 'research',
          parent: 'root',
          type: 'topic',
          title: 'Find and cite sources',
          content: { markdown: 'The Research panel finds web pages and keeps their text so you can quote it.' },
          x: 330,
          y: 10,
        },
        {
          key: 'write',
          parent: 'root',
          type: 'topic',
          title: 'Write the document',
          content: { markdown: 'The Document view follows the map, with notes and a bibliography.' },
          x: 640,
          y: 170,
        },
      ],
      connections: [
        { from: 'research', to: 'plan', qualifier: 'supports' },
        { from: 'plan', to: 'write', qualifier: 'What comes first?', label: 'then' },
      ],
    },
  ],
};
