// First-run screens (language, other languages, usage statistics) and the
// start plan. chooseStart and normalizeWinLang are pure.
import { el, openDialog, focusHeading } from '../dom.js';
import { t, tIn, LANGS, OTHER_LANGS, otherLang, normLang, primaryTag, setStoredLang, currentLang, langName } from '../i18n/index.js';

// chooseStart(enabled, storedLang, consentState, cameraCount) → {lang, stats, landing}
export function chooseStart(enabled, storedLang, consentState, cameraCount) {
  if (!enabled) return { lang: false, stats: false, landing: '' };
  const novice = cameraCount === 0;
  return {
    lang: !storedLang && novice,
    stats: consentState === 'none',
    landing: novice ? 'add' : '',
  };
}

export function normalizeWinLang(tag) {
  const p = primaryTag(tag);
  if (!p) return '';
  if (normLang(p) || otherLang(p)) return p;
  return 'other';
}

const WELCOME_ORDER = ['en', 'ru', 'de', 'es', 'fr', 'pt'];

// A first-run page: a region named by its heading, so that all of it is inside a landmark.
function gatePage(className, title, children) {
  return el('section', { className, 'aria-labelledby': 'gate-title' }, [el('h1', { id: 'gate-title' }, title), ...children]);
}
const clampSec = (ms) => Math.min(1024, Math.max(0, Math.round(ms / 1000)));

function otherList(lang, onPick) {
  return el('div', { className: 'lang-others' }, OTHER_LANGS.map((l) =>
    el('button', { type: 'button', className: 'btn lang-other', lang: l.code, dir: l.rtl ? 'rtl' : 'ltr', onclick: () => onPick(l) }, l.name)));
}

// The language screen; resolves with the chosen code.
export function showWelcome(container, systemTags = [], track) {
  const send = (...a) => (track ? Promise.resolve(track(...a)).catch(() => {}) : Promise.resolve());
  const tags = Array.isArray(systemTags) ? systemTags : [];
  const suggested = tags.map((x) => normLang(x)).find(Boolean) || '';
  const fallback = suggested || 'en';
  const shownAt = performance.now();
  send('lang_screen', 'shown', tags.length ? normalizeWinLang(tags[0]) : '');
  return new Promise((resolve) => {
    let done = false;
    const finish = async (code, outcome) => {
      if (done) return;
      done = true;
      setStoredLang(code);
      await send('lang_screen', outcome, code, { count: clampSec(performance.now() - shownAt) });
      resolve(code);
    };
    const en = (k, v) => tIn('en', k, v);
    function main() {
      const buttons = WELCOME_ORDER.map((code) => {
        const mark = code === suggested;
        return el('button', {
          type: 'button', className: 'btn lang-choice' + (mark ? ' suggested' : ''), lang: code,
          'aria-current': mark ? 'true' : undefined,
          onclick: () => finish(code, code === suggested ? 'chosen_same' : 'chosen_other'),
        }, [mark ? el('span', { className: 'check', 'aria-hidden': 'true' }, '✓ ') : null, langName(code)]);
      });
      const other = el('a', { href: '#', className: 'lang-other-link', onclick: (e) => { e.preventDefault(); others(); } }, en('lang.other') + ' ›');
      container.replaceChildren(gatePage('welcome', en('lang.title'), [
        el('div', { className: 'lang-grid' }, buttons),
        other,
      ]));
      (buttons[WELCOME_ORDER.indexOf(suggested)] || buttons[0]).focus();
    }
    function others() {
      send('lang_other_open', 'first_run');
      container.replaceChildren(gatePage('welcome', en('lang.other'), [
        el('p', {}, en('lang.otherIntro')),
        otherList('en', (l) => { send('lang_other_select', 'first_run', l.code); soon(l); }),
        el('div', { className: 'form-actions' }, el('button', { type: 'button', className: 'btn', onclick: main }, en('lang.back'))),
      ]));
      focusHeading(container);
    }
    function soon(l) {
      container.replaceChildren(gatePage('welcome', en('lang.soonTitle', { language: l.name }), [
        el('p', {}, en('lang.soonBody', { language: l.name })),
        el('div', { className: 'form-actions' }, [
          el('button', { type: 'button', className: 'btn primary', lang: fallback, onclick: () => finish(fallback, 'chosen_fallback') },
            tIn(fallback, 'lang.continueIn', { language: langName(fallback) })),
          el('button', { type: 'button', className: 'btn', onclick: others }, en('lang.back')),
        ]),
      ]));
      focusHeading(container);
    }
    main();
  });
}

// The other-languages window of the navigation switch.
export function openOtherLanguagesDialog(track, lang = currentLang()) {
  track?.('lang_other_open', 'menu');
  const body = el('div', {});
  const dlg = openDialog(t('lang.other'), body, { className: 'dialog-wide' });
  // The pressed button is gone with the old content: the title takes the focus.
  const refocus = () => focusHeading(dlg.box);
  function list() {
    body.replaceChildren(
      el('p', {}, t('lang.otherIntro')),
      otherList(lang, (l) => { track?.('lang_other_select', 'menu', l.code); soon(l); }),
      el('div', { className: 'dialog-actions' }, el('button', { type: 'button', className: 'btn', onclick: dlg.close }, t('common.cancel'))),
    );
    refocus();
  }
  function soon(l) {
    body.replaceChildren(
      el('p', { className: 'lead' }, t('lang.soonTitle', { language: l.name })),
      el('p', {}, t('lang.soonBody', { language: l.name })),
      el('div', { className: 'dialog-actions' }, [
        el('button', { type: 'button', className: 'btn', onclick: list }, t('lang.back')),
        el('button', { type: 'button', className: 'btn primary', onclick: dlg.close }, t('lang.continueIn', { language: langName(lang) })),
      ]),
    );
    refocus();
  }
  list();
  return dlg;
}

// The usage-statistics question; resolves "granted", "denied" or null.
// Failures of the privacy link go through the shell's toaster.
export function showStats(container, api, toast = () => {}) {
  return new Promise((resolve) => {
    let failures = 0;
    let answer = '';
    const err = el('p', { className: 'form-error', role: 'alert', hidden: true });
    const next = el('button', { type: 'submit', className: 'btn primary', disabled: true }, t('stats.next'));
    const radio = (value, key) => el('label', { className: 'radio' }, [
      el('input', { type: 'radio', name: 'consent', value, onchange: () => { answer = value; next.disabled = false; } }),
      el('span', {}, t(key)),
    ]);
    const policy = el('a', {
      href: '#', className: 'stats-policy', onclick: async (e) => {
        e.preventDefault();
        try {
          await api.account.openSite('privacy');
        } catch (x) {
          toast(x?.message || t('err.linkFailed'), true);
        }
      },
    }, t('stats.policy'));
    const form = el('form', {
      className: 'stats-form', onsubmit: async (e) => {
        e.preventDefault();
        if (!answer) return;
        next.disabled = true;
        try {
          await api.consent.set(answer, 'screen');
          resolve(answer);
        } catch (x) {
          failures++;
          if (failures >= 2) {
            resolve(null);
            return;
          }
          err.textContent = x?.message || t('err.generic');
          err.hidden = false;
          next.disabled = false;
        }
      },
    }, [
      el('fieldset', {}, [el('legend', { className: 'sr-only' }, t('stats.title')), radio('granted', 'stats.allow'), radio('denied', 'stats.deny')]),
      err,
      el('div', { className: 'form-actions' }, [next]),
    ]);
    container.replaceChildren(gatePage('welcome stats', t('stats.title'), [
      el('p', { className: 'lead' }, t('stats.lead')),
      el('ul', { className: 'stats-list' }, [el('li', {}, t('stats.sent')), el('li', {}, t('stats.notSent'))]),
      form,
      el('p', { className: 'muted' }, [t('stats.decline'), ' ', policy]),
    ]));
    focusHeading(container);
  });
}
