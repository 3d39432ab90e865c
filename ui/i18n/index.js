// Language choice and dictionary lookup. No DOM access at import time: the
// unit tests import this module under node.
import en from './en.js';
import ru from './ru.js';

export const LANGS = [
  { code: 'en', name: 'English' },
  { code: 'ru', name: 'Русский' },
  { code: 'es', name: 'Español' },
  { code: 'pt', name: 'Português' },
  { code: 'fr', name: 'Français' },
  { code: 'de', name: 'Deutsch' },
];
export const DEFAULT_LANG = 'en';
const CODES = new Set(LANGS.map((l) => l.code));
const STORE_KEY = 'korvane.lang';

// Languages the interface only offers as a wish; codes go into usage events
// unchanged, names are never translated.
export const OTHER_LANGS = [
  { code: 'ar', name: 'العربية', rtl: true },
  { code: 'az', name: 'Azərbaycan dili' },
  { code: 'be', name: 'Беларуская' },
  { code: 'bg', name: 'Български' },
  { code: 'bs', name: 'Bosanski' },
  { code: 'ca', name: 'Català' },
  { code: 'cnr', name: 'Crnogorski' },
  { code: 'cs', name: 'Čeština' },
  { code: 'da', name: 'Dansk' },
  { code: 'el', name: 'Ελληνικά' },
  { code: 'et', name: 'Eesti' },
  { code: 'fi', name: 'Suomi' },
  { code: 'ga', name: 'Gaeilge' },
  { code: 'he', name: 'עברית', rtl: true },
  { code: 'hr', name: 'Hrvatski' },
  { code: 'hu', name: 'Magyar' },
  { code: 'hy', name: 'Հայերեն' },
  { code: 'is', name: 'Íslenska' },
  { code: 'it', name: 'Italiano' },
  { code: 'ka', name: 'ქართული' },
  { code: 'lb', name: 'Lëtzebuergesch' },
  { code: 'lt', name: 'Lietuvių' },
  { code: 'lv', name: 'Latviešu' },
  { code: 'mk', name: 'Македонски' },
  { code: 'mt', name: 'Malti' },
  { code: 'nl', name: 'Nederlands' },
  { code: 'no', name: 'Norsk' },
  { code: 'pl', name: 'Polski' },
  { code: 'rm', name: 'Rumantsch' },
  { code: 'ro', name: 'Română' },
  { code: 'sk', name: 'Slovenčina' },
  { code: 'sl', name: 'Slovenščina' },
  { code: 'sq', name: 'Shqip' },
  { code: 'sr', name: 'Српски' },
  { code: 'sv', name: 'Svenska' },
  { code: 'tr', name: 'Türkçe' },
  { code: 'uk', name: 'Українська' },
];
const OTHER = new Map(OTHER_LANGS.map((l) => [l.code, l]));

export function otherLang(code) {
  return OTHER.get(code) || null;
}

export function langName(code) {
  const l = LANGS.find((x) => x.code === code);
  return l ? l.name : code;
}

// The primary part of a tag in lower case ("pt_BR" → "pt").
export function primaryTag(tag) {
  return String(tag || '').toLowerCase().split(/[-_]/)[0];
}

// "ru-RU", "pt_BR", "ES" → ru, pt, es; anything outside the six → ''.
export function normLang(tag) {
  const p = primaryTag(tag);
  return CODES.has(p) ? p : '';
}

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

export function getStoredLang() {
  try {
    const s = storage();
    return s ? normLang(s.getItem(STORE_KEY)) : '';
  } catch {
    return '';
  }
}

export function setStoredLang(code) {
  const c = normLang(code);
  if (!c) return false;
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(STORE_KEY, c);
    return s.getItem(STORE_KEY) === c;
  } catch {
    return false;
  }
}

export function systemLangs() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length) return [...nav.languages];
  return nav.language ? [nav.language] : [];
}

export function detectLang(tags = systemLangs()) {
  for (const tag of tags) {
    const c = normLang(tag);
    if (c) return c;
  }
  return DEFAULT_LANG;
}

export function getLang() {
  return getStoredLang() || detectLang();
}

export function resolveLang(hint) {
  return getStoredLang() || normLang(hint) || detectLang();
}

// Dictionaries: English and Russian ship with this module; the other four are
// loaded on demand so a page fetches only the language it shows.
const dicts = { en, ru };
const loaders = {
  de: () => import('./de.js'),
  es: () => import('./es.js'),
  fr: () => import('./fr.js'),
  pt: () => import('./pt.js'),
};

export async function ensureLang(code) {
  const c = normLang(code) || DEFAULT_LANG;
  if (!dicts[c] && loaders[c]) {
    try {
      dicts[c] = (await loaders[c]()).default;
    } catch {
      return DEFAULT_LANG;
    }
  }
  return c;
}

// Tests and tools register a dictionary directly.
export function registerDict(code, dict) {
  dicts[code] = dict;
}

let current = DEFAULT_LANG;
export function setLang(code) {
  const c = normLang(code);
  current = c && dicts[c] ? c : DEFAULT_LANG;
  return current;
}
export function currentLang() {
  return current;
}

export function hasKey(key) {
  return Object.prototype.hasOwnProperty.call(en, key);
}

function fill(text, vars) {
  if (!vars) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m);
}

// Text of a key in a named language (falls back like t).
export function tIn(lang, key, vars) {
  const d = dicts[lang] || en;
  let text = Object.prototype.hasOwnProperty.call(d, key) ? d[key] : undefined;
  if (text === undefined) text = Object.prototype.hasOwnProperty.call(en, key) ? en[key] : key;
  return fill(text, vars);
}

export function t(key, vars) {
  return tIn(current, key, vars);
}

// Error code of a host reply → dictionary text. The host's own message is
// never shown.
export function codeText(code, waitSeconds) {
  const c = String(code || '');
  if (!c) return t('err.generic');
  if (c === 'DATA_UNAVAILABLE') return t('err.dataUnavailable');
  if (c === 'RATE_LIMITED') {
    const w = Number(waitSeconds);
    if (Number.isFinite(w) && w > 0) return t('err.rate_limited', { min: Math.max(1, Math.ceil(w / 60)) });
    return t('account.err.rateLimited');
  }
  const key = 'err.' + c.toLowerCase();
  return hasKey(key) ? t(key) : t('err.generic');
}

// The sentence for go2rtc's state as the health reply names it, with the seconds until its next
// launch for "restarting" (`countdown` false leaves them out); '' for a state not known here.
const GO2RTC_STATES = new Set(['missing', 'too_old', 'port_busy', 'start_failed', 'not_answering', 'restarting']);
export function go2rtcText(state, restartIn, { countdown = true } = {}) {
  if (!GO2RTC_STATES.has(state)) return '';
  if (state !== 'restarting') return t('go2rtc.' + state);
  if (restartIn === 0) return t('go2rtc.restartNow');
  if (countdown && Number.isInteger(restartIn) && restartIn > 0) return t('go2rtc.restartIn', { n: restartIn });
  return t('go2rtc.restarting');
}

export function accountErrorText(state) {
  if (!state || !state.error) return '';
  return codeText(state.code, state.retry_after);
}

export function accountWarningText(state) {
  const codes = String((state && state.warning_code) || '').split(',').map((s) => s.trim()).filter(Boolean);
  if (!codes.length) return t('err.generic');
  return codes.map((c) => codeText(c)).join(' ');
}
