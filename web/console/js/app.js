// The console's shell: a router over the location's hash ("#/jobs/<id>?tab=run"), the
// navigation, and the rule that every page but the sign-in needs a session.
import { session, signOut } from './api.js';
import { h, mayLeave } from './ui.js';
import * as login from './pages/login.js';
import * as dashboard from './pages/dashboard.js';
import * as jobs from './pages/jobs.js';
import * as history from './pages/history.js';
import * as profile from './pages/profile.js';
import * as users from './pages/users.js';
import * as configs from './pages/configs.js';
import * as globalConfig from './pages/global-config.js';
import * as alerts from './pages/alerts.js';
import * as audit from './pages/audit.js';
import * as instances from './pages/instances.js';

const routes = [
  [/^\/login$/, login.render, true],
  [/^\/dashboard$/, dashboard.render],
  [/^\/jobs$/, jobs.list],
  [/^\/jobs\/(new|[0-9a-f]{24})$/, jobs.edit],
  [/^\/history$/, history.list],
  [/^\/history\/([0-9a-f]{24})$/, history.detail],
  [/^\/users$/, users.list],
  [/^\/users\/(new|[0-9a-f]{24})$/, users.edit],
  [/^\/configs$/, configs.list],
  [/^\/configs\/(new|[0-9a-f]{24})$/, configs.edit],
  [/^\/global$/, globalConfig.render],
  [/^\/alerts$/, alerts.list],
  [/^\/alerts\/channels$/, alerts.channels],
  [/^\/alerts\/channels\/(new|[0-9a-f]{24})$/, alerts.channelEdit],
  [/^\/alerts\/([0-9a-f]{24}:[a-z_]+(?::[0-9]+)?)$/, alerts.attempts],
  [/^\/instances$/, instances.render],
  [/^\/profile$/, profile.render],
  [/^\/audit$/, audit.render],
];

const main = document.getElementById('main');
const nav = document.getElementById('nav');
let cleanup = null;

function parseHash() {
  const raw = location.hash.replace(/^#/, '') || '/dashboard';
  const [path, q = ''] = raw.split('?');
  return { path, query: new URLSearchParams(q) };
}

async function show() {
  if (cleanup) cleanup();
  cleanup = null;
  const { path, query } = parseHash();
  const match = routes.find(([re]) => re.test(path));
  if (!match) {
    location.replace('#/dashboard');
    return;
  }
  const [re, render, open] = match;
  if (!open && !session.token()) {
    // Signed in, the operator comes back to the page asked for (the dashboard needs no word).
    const asked = location.hash.replace(/^#/, '');
    const next = asked && asked !== '/dashboard' ? `?next=${encodeURIComponent(asked)}` : '';
    location.replace(`#/login${next}`);
    return;
  }
  nav.hidden = Boolean(open);
  // Entries for one role only (the audit trail's): the others would get a 403 there.
  for (const a of nav.querySelectorAll('a[data-role]')) a.closest('li').hidden = session.role() !== a.dataset.role;
  for (const a of nav.querySelectorAll('a')) {
    const here = path === a.getAttribute('href').slice(1) || path.startsWith(`${a.getAttribute('href').slice(1)}/`);
    if (here) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  // Each visit renders into a view of its own: a page still loading when the user moves on goes
  // on writing into its detached view and never over the next page.
  const view = h('div', { class: 'view' }, h('p', { class: 'hint' }, 'Loading…'));
  main.replaceChildren(view);
  const params = path.match(re).slice(1);
  try {
    const done = (await render(view, params, query)) || null;
    if (view.isConnected) cleanup = done;
    else if (done) done();
  } catch (e) {
    if (e.status === 401 || !view.isConnected) return;
    view.replaceChildren(h('h1', {}, 'Something went wrong'), h('p', { class: 'notice error', role: 'alert' }, e.message));
  }
  if (!view.isConnected) return;
  // Move focus to the new page so that keyboard and screen-reader users start at its top.
  if (!main.contains(document.activeElement) || document.activeElement === document.body) main.focus();
}

document.getElementById('sign-out').addEventListener('click', () => signOut());
// The page shown, to go back to when the operator keeps a form's unsaved changes.
let shown = location.hash;
window.addEventListener('hashchange', () => {
  if (location.hash === shown) return;
  // The sign-in page after a refused token is not a choice: it is shown whatever is unsaved.
  if (!parseHash().path.startsWith('/login') && !mayLeave()) {
    window.history.replaceState(null, '', shown || '#/dashboard');
    return;
  }
  shown = location.hash;
  show();
});
show();
