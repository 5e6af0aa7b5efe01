/**
 * Every error code the engine answers, with its HTTP status. A failing answer
 * is {"error": {"code", "message", ...}}; the interface keeps a text for each
 * of these codes in both its languages, and a test holds the two lists
 * together, so a new code is added here first.
 */
export const ERROR_CODES = /** @type {const} */ ({
  // The request itself
  HOST_REFUSED: 403, // Host is not the engine's own loopback address
  ORIGIN_REFUSED: 403, // a page of another origin
  NOT_FOUND: 404, // no such address, or no such map, node or connection
  UNSUPPORTED_MEDIA_TYPE: 415, // a body that is not application/json
  PAYLOAD_TOO_LARGE: 413, // a body over the address's size cap
  INVALID_JSON: 400, // a body that is not JSON
  JSON_TOO_DEEP: 400, // JSON nested deeper than any request needs
  INVALID_TEXT: 400, // text that is not valid Unicode (bad UTF-8, a lone surrogate)

  // Fields
  VALIDATION: 400, // a field missing or of the wrong kind
  UNKNOWN_FIELD: 400, // a field the address does not take
  TOO_LONG: 400, // a text or JSON value over its length cap
  TOO_SHORT: 400, // a text under its minimum length

  // Map rules
  OTHER_MAP: 400, // a node of another map named as parent or end
  CYCLE: 400, // a parent that would make the hierarchy a cycle
  ROOT_PARENT: 400, // the map's root given a parent
  ROOT_EXISTS: 400, // a second node of type "root" in one map
  SELF_CONNECTION: 400, // a connection from a node to itself
  ALREADY_CONNECTED: 409, // a connection between two nodes already joined

  // Research
  SEARCH_DISABLED: 400, // web search is off in the search settings
  SEARCH_NOT_CONFIGURED: 400, // a provider that needs an address has none
  MISSING_API_KEY: 400, // a provider that needs a key has none
  SEARCH_CONFIRMATION_REQUIRED: 428, // an unconfirmed search: the answer names the exact query
  SEARCH_AUTH_FAILED: 502, // the search service refused the key
  SEARCH_RATE_LIMITED: 502, // the search service is limiting requests
  SEARCH_FAILED: 502, // the search service answered an error or something unreadable
  SEARCH_UNREACHABLE: 504, // the search service cannot be reached or did not answer in time
  URL_NOT_ALLOWED: 400, // an address that is not http or https
  NO_SNAPSHOT: 404, // a source whose page text was never fetched
  SOURCE_HAS_CITATIONS: 409, // deleting a cited source without force
  INVALID_ARCHIVE: 400, // a source archive that does not hold what it must

  // AI providers
  AI_PROVIDER_UNREACHABLE: 502, // the AI provider cannot be reached
  AI_PROVIDER_TIMEOUT: 504, // the AI provider did not answer in time or stopped mid-answer
  AI_PROVIDER_ERROR: 502, // the AI provider answered an error or something unreadable
  PROPOSAL_DECIDED: 409, // an assistant proposal already accepted or rejected the other way

  // Sync
  SYNC_NOT_CONFIGURED: 409, // a sync asked for while no storage is configured
  SYNC_WRONG_PASSPHRASE: 403, // a passphrase that does not open the storage's vault
  SYNC_STORAGE_UNREACHABLE: 504, // the storage cannot be reached or did not answer in time
  SYNC_STORAGE_DENIED: 502, // the storage refused the credentials
  SYNC_STORAGE_FAILED: 502, // the storage answered an error
  SYNC_DATA_INVALID: 502, // an object on the storage fails its integrity check or cannot be read

  // Similarity
  NOT_INDEXED: 404, // a node without a vector in the similarity index
  EMBEDDER_FAILED: 502, // the configured embedder answered an error or something unreadable
  EMBEDDER_UNREACHABLE: 504, // the configured embedder cannot be reached or did not answer in time

  // Media
  MEDIA_TOO_LARGE: 413, // an uploaded file over the media size limit
  MEDIA_TYPE_UNSUPPORTED: 415, // an uploaded file that is neither audio nor video

  // The engine's side
  FEEDBACK_NOT_SAVED: 507, // the feedback outbox could not be written (disk full)
  PDF_FONTS_MISSING: 500, // the fonts of the PDF export are not installed
  DATABASE_ERROR: 500, // SQLite failed
  INTERNAL: 500, // anything else
});

/** @typedef {keyof typeof ERROR_CODES} ErrorCode */
