// Alerts for super admins: the channels they go to (with a test send that shows what the peer
// answered), and the outbox's alerts with the delivery history of each.
import { api, get, post, put, query } from '../api.js';
import { simpleForm } from '../forms.js';
import { h, page, table, timeEl, statusEl, notice, busy, confirmAction } from '../ui.js';

const MASK = '******';
const CHANNELS = '/admin/alerts/channels';

function subnav(here) {
  const link = (href, text) => h('a', { href, 'aria-current': href === here ? 'page' : undefined }, text);
  return h('nav', { 'aria-label': 'Alerts', class: 'actions' }, link('#/alerts', 'Alerts'), link('#/alerts/channels', 'Channels'));
}

// What a test send came back with, in words.
function testAnswer(name, got) {
  if (got.ok) return `Test alert to ${name} delivered: ${got.answer}`;
  const why = got.answer && got.error ? ` (${got.error})` : '';
  return `Test alert to ${name} not delivered: ${got.answer || got.error || 'no answer'}${why}`;
}

export async function channels(main) {
  const note = notice();
  const render = async () => {
    const all = (await get(CHANNELS)).list;
    const rows = all.map((c) => {
      const test = h('button', { type: 'button', class: 'secondary', 'aria-label': `Send a test alert: ${c.name}` }, 'Send a test alert');
      test.addEventListener('click', () => busy(test, note, async () => {
        note.show(`Sending a test alert to ${c.name}…`);
        const got = await post(`${CHANNELS}/${c.id}/test`);
        note.show(testAnswer(c.name, got), !got.ok);
      }));
      const del = h('button', { type: 'button', class: 'secondary', 'aria-label': `Delete: ${c.name}` }, 'Delete');
      del.addEventListener('click', async () => {
        const sure = await confirmAction({
          title: `Delete the channel ${c.name}?`,
          text: 'Alerts will no longer go to it. This cannot be undone.',
          yes: 'Delete channel',
        });
        if (!sure) return;
        await busy(del, note, async () => {
          await api('DELETE', `${CHANNELS}/${c.id}`);
          await render();
          note.show(`${c.name} deleted.`);
        });
      });
      return h('tr', {},
        h('td', {}, h('a', { href: `#/alerts/channels/${c.id}` }, c.name)),
        h('td', {}, c.kind),
        h('td', {}, c.kind === 'mail' ? `${c.url} → ${c.mailTo}` : c.url),
        h('td', {}, c.enabled ? 'enabled' : 'disabled'),
        h('td', {}, h('div', { class: 'actions' }, test, del)));
    });
    main.replaceChildren(...page('Alert channels', subnav('#/alerts/channels'),
      h('p', {}, h('a', { href: '#/alerts/channels/new' }, 'New channel')),
      note.el,
      table(`${all.length} channels`, ['Name', 'Kind', 'Destination', 'State', 'Actions'], rows)));
  };
  await render();
}

export async function channelEdit(main, [id]) {
  const isNew = id === 'new';
  const c = isNew
    ? { name: '', kind: 'webhook', url: '', secret: '', username: '', mailFrom: '', mailTo: '', requireTls: false, enabled: true }
    : (await get(CHANNELS)).list.find((x) => x.id === id);
  if (!c) throw new Error('alert channel not found');
  const form = simpleForm('Alert channel', [
    ['name', 'Name', { required: true, value: c.name }],
    ['kind', 'Kind', { options: ['webhook', 'mail'], value: c.kind }],
    ['url', 'URL', { required: true, value: c.url, hint: 'webhook: https://… or http://…; mail: smtp://host:587 or smtps://host:465' }],
    ['secret', 'Secret', {
      type: 'password', value: c.secret, autocomplete: 'new-password',
      hint: isNew ? 'webhook: signs each body (HMAC-SHA256); mail: the login password.'
        : `Shows as ${MASK} when one is stored; leave it so to keep it.`,
    }],
    ['username', 'Mail login', { value: c.username, hint: 'Mail only; empty: no login.' }],
    ['mailFrom', 'Mail from', { value: c.mailFrom, hint: 'Mail only.' }],
    ['mailTo', 'Mail to', { value: c.mailTo, hint: 'Mail only: addresses separated by commas.' }],
    ['requireTls', 'Send mail only over STARTTLS', { type: 'checkbox', value: c.requireTls }],
    ['enabled', 'Enabled', { type: 'checkbox', value: c.enabled }],
  ], isNew ? 'Create channel' : 'Save channel', async (v, note, controls) => {
    if (isNew) {
      const created = await post(CHANNELS, v);
      location.hash = `#/alerts/channels/${created.id}`;
      return;
    }
    const saved = await put(`${CHANNELS}/${id}`, v);
    // The stored secret comes back masked, never as typed.
    controls.secret.control.value = saved.secret;
    note.show('Channel saved.');
  });
  main.replaceChildren(...page(isNew ? 'New alert channel' : `Alert channel: ${c.name}`, subnav('#/alerts/channels'),
    form.form, h('p', {}, h('a', { href: '#/alerts/channels' }, 'Back to channels'))));
}

// The link to an alert's delivery history, named by what it shows and by the alert.
function deliveryLink(a) {
  const text = `${a.attempts} ${a.attempts === 1 ? 'attempt' : 'attempts'}`;
  return h('a', { href: `#/alerts/${a.id}`, 'aria-label': `${text}, the delivery history of ${a.id}` }, text);
}

export async function list(main, _params, q) {
  const jobId = q.get('jobId') || '';
  const all = (await get(`/admin/alerts${query({ jobId, limit: 200 })}`)).list;
  const rows = all.map((a) => h('tr', {},
    h('td', {}, timeEl(a.createdAt)),
    h('td', {}, a.kind),
    h('td', {}, a.jobName ? h('a', { href: `#/jobs/${a.jobId}` }, a.jobName) : '—'),
    h('td', {}, a.text),
    h('td', {}, statusEl(a.status)),
    h('td', {}, String(a.count)),
    h('td', {}, deliveryLink(a)),
    h('td', {}, a.lastError || '—')));
  main.replaceChildren(...page('Alerts', subnav('#/alerts'),
    jobId ? h('p', {}, 'Alerts of one job. ', h('a', { href: '#/alerts' }, 'All alerts')) : null,
    table(`${all.length} alerts, newest first`, ['Queued', 'Kind', 'Job', 'Text', 'Status', 'Count', 'Delivery', 'Last error'], rows)));
}

export async function attempts(main, [key]) {
  const all = (await get(`/admin/alerts/${key}/attempts`)).list;
  const rows = all.map((t) => h('tr', {},
    h('td', {}, timeEl(t.at)),
    h('td', {}, t.channelKind),
    h('td', {}, t.channelId),
    h('td', {}, t.ok ? 'delivered' : 'failed'),
    h('td', {}, t.answer || '—'),
    h('td', {}, t.error || '—')));
  main.replaceChildren(...page(`Alert ${key}`, subnav(''),
    table(`${all.length} delivery attempts, oldest first`, ['At', 'Channel kind', 'Channel', 'Result', 'Answer', 'Error'], rows),
    h('p', {}, h('a', { href: '#/alerts' }, 'Back to alerts'))));
}
