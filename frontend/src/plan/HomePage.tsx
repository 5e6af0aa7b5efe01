import { useEffect, useRef, useState } from 'react';
import { useT } from '../core/i18n';
import { useAmbientMotion } from '../core/motion';
import { loadMapList } from './store';
import './pages.css';

const STEPS = [1, 2, 3, 4] as const;

/** The landing page: what the workspace does, the way to the maps, and first steps while there are none. */
export function HomePage({ onOpenMaps }: { onOpenMaps: () => void }) {
  const t = useT();
  const [empty, setEmpty] = useState<boolean | null>(null);
  const sky = useRef<HTMLDivElement>(null);
  useAmbientMotion(sky);

  useEffect(() => {
    let live = true;
    loadMapList().then(
      (maps) => live && setEmpty(maps.length === 0),
      () => live && setEmpty(false),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="home" data-testid="home-page">
      <div className="home-sky" aria-hidden="true" ref={sky} data-testid="home-sky">
        <div className="home-nebula" />
        <div className="home-nebula home-nebula-b" />
        <div className="home-orbit">
          <div className="home-orbit-planet" />
        </div>
        <div className="home-stars home-stars-a" />
        <div className="home-stars home-stars-b" />
        <div className="home-stars home-stars-c" />
      </div>
      <div className="home-hero">
        <p className="home-eyebrow">{t('home.eyebrow')}</p>
        <h2 className="home-title">
          {t('home.hero.title1Pre')}
          <span className="home-title-accent">{t('home.hero.title1Accent')}</span>
          {t('home.hero.title1Tail')}
          <br />
          {t('home.hero.title2Pre')}
          <span className="home-title-accent">{t('home.hero.title2Accent')}</span>
          {t('home.hero.title2Tail')}
        </h2>
        <p className="home-sub">{t('home.sub')}</p>
        <button type="button" className="btn-primary home-cta" data-testid="home-cta-maps" onClick={onOpenMaps}>
          {empty === true ? t('home.cta.empty') : t('home.cta.resume')}
        </button>
      </div>
      {empty === true && (
        <div className="home-steps" data-testid="home-onboarding">
          {STEPS.map((n, i) => (
            <div key={n} className="home-step" data-testid={`home-step-${n}`} style={{ animationDelay: `${350 + 130 * i}ms` }}>
              <span className="home-step-num">{n}</span>
              <h3 className="home-step-title">{t(`home.step${n}.title`)}</h3>
              <p className="home-step-text">{t(`home.step${n}.text`)}</p>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
