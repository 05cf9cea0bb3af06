import { get, post, put, query } from '../api.js';
import { h, page, table, timeEl, statusEl, field, errorSlot, setError, notice, jsonEditor, busy, onSubmit } from '../ui.js';
import { alertsFieldset } from './job-alerts.js';

function schedule(job) {
  return job.scheduleType === 'manual' ? 'manual' : `${job.scheduleType}: ${job.scheduleValue}`;
}

export async function list(main) {
  const note = notice();
  const render = async () => {
    const jobs = (await get('/admin/scheduler/jobs')).list;
    const rows = jobs.map((j) => {
      const toggle = h('button', { type: 'button', class: 'secondary', 'aria-label': `${j.enabled ? 'Disable' : 'Enable'}: ${j.name}` },
        j.enabled ? 'Disable' : 'Enable');
      toggle.addEventListener('click', () => busy(toggle, note, async () => {
        await post(`/admin/scheduler/jobs/${j.id}/toggle`, { enabled: !j.enabled });
        note.show(`${j.name} ${j.enabled ? 'disabled' : 'enabled'}.`);
        await render();
      }));
      return h('tr', {},
        h('td', {}, h('a', { href: `#/jobs/${j.id}` }, j.name)),
        h('td', {}, j.enabled ? 'enabled' : 'disabled'),
        h('td', {}, schedule(j)),
        h('td', {}, j.handlerKey),
        h('td', {}, statusEl(j.lastStatus)),
        h('td', {}, timeEl(j.lastRunAt)),
        h('td', {}, timeEl(j.nextRunAt)),
        h('td', {}, h('div', { class: 'actions' }, toggle,
          h('a', { href: `#/jobs/${j.id}?run=1`, 'aria-label': `Run now: ${j.name}` }, 'Run now'))));
    });
    main.replaceChildren(...page('Jobs',
      h('p', {}, h('a', { href: '#/jobs/new' }, 'New job')),
      note.el,
      table(`${jobs.length} jobs`, ['Name', 'State', 'Schedule', 'Handler', 'Last status', 'Last run', 'Next run', 'Actions'], rows)));
  };
  await render();
}

// The next due times of the schedule as typed, from the api, which computes them as the worker
// would; refusals show in place. `check` answers whether the api accepts a given schedule, from
// the last answer when it was about the same text.
function previewer(typeSel, valueInput, valueError) {
  const out = h('ol', { class: 'preview', id: 'preview-list' });
  const box = h('section', { 'aria-labelledby': 'preview-title', 'aria-live': 'polite' },
    h('h2', { id: 'preview-title' }, 'Next due times'), out);
  let timer = null;
  let seq = 0;
  let known = null;
  // `fresh`: ask even when the last answer was about this text (its due times move on).
  const ask = async (scheduleType, scheduleValue, fresh) => {
    if (!fresh && known && known.scheduleType === scheduleType && known.scheduleValue === scheduleValue) return known;
    let verdict;
    try {
      const ans = await get(`/admin/scheduler/schedule-preview${query({ scheduleType, scheduleValue, count: 5 })}`);
      verdict = { scheduleType, scheduleValue, ok: true, next: ans.next };
    } catch (e) {
      // Only the api's refusal of the schedule is a verdict on it; anything else is the caller's.
      if (e.status !== 400) throw e;
      verdict = { scheduleType, scheduleValue, ok: false, message: e.message };
    }
    known = verdict;
    return verdict;
  };
  const update = async () => {
    const mine = ++seq;
    if (typeSel.value === 'manual') {
      setError(valueInput, valueError, '');
      out.replaceChildren(h('li', {}, 'Manual jobs run only when started by hand.'));
      return;
    }
    const scheduleValue = valueInput.value.trim();
    if (!scheduleValue) {
      setError(valueInput, valueError, '');
      out.replaceChildren();
      return;
    }
    try {
      const verdict = await ask(typeSel.value, scheduleValue, true);
      if (mine !== seq) return;
      setError(valueInput, valueError, verdict.ok ? '' : verdict.message);
      out.replaceChildren(...(verdict.ok ? verdict.next.map((t) => h('li', {}, timeEl(t))) : []));
    } catch (e) {
      if (mine !== seq || e.status === 401) return;
      setError(valueInput, valueError, e.message);
      out.replaceChildren();
    }
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(update, 250);
  };
  valueInput.addEventListener('input', later);
  typeSel.addEventListener('change', update);
  // The verdict on exactly this schedule; a refusal is shown at the field while it still holds it.
  const check = async (scheduleType, scheduleValue) => {
    if (scheduleType === 'manual') return { ok: true };
    const verdict = await ask(scheduleType, scheduleValue, false);
    if (!verdict.ok && typeSel.value === scheduleType && valueInput.value.trim() === scheduleValue) {
      setError(valueInput, valueError, verdict.message);
    }
    return verdict;
  };
  return { box, update, check };
}

// Starts an async run and opens its page, which follows it: the run is the api's, so that closing
// or reloading the tab leaves it going.
function runSection(job) {
  const note = notice();
  const params = jsonEditor('Parameters for this run (JSON, laid over the defaults)', '', {
    hint: 'Leave empty to run with the default parameters.',
  });
  const run = h('button', { type: 'button', id: 'run-now' }, 'Run now');
  let pending = false;
  run.addEventListener('click', () => {
    if (pending) return;
    // The parameters as they are at the press are what the run gets.
    const text = params.text();
    if (!params.check()) {
      params.focus();
      return;
    }
    pending = true;
    note.show('');
    busy(run, note, async () => {
      const r = await post(`/admin/scheduler/jobs/${job.id}/run`, text ? `{"async":true,"params":${text}}` : '{"async":true}');
      location.hash = `#/history/${r.executionID}`;
    }).then(() => {
      pending = false;
    });
  });
  return h('section', { 'aria-labelledby': 'run-title', class: 'stack' },
    h('h2', { id: 'run-title' }, 'Run now'), note.el, params.root,
    h('p', { class: 'hint' }, 'The run opens on a page of its own; leaving or reloading that page does not stop it.'),
    h('div', { class: 'actions' }, run));
}

export async function edit(main, [id], q) {
  const isNew = id === 'new';
  const [handlers, job] = await Promise.all([
    get('/admin/scheduler/handlers'),
    isNew ? Promise.resolve({ name: '', handlerKey: '', enabled: true, scheduleType: 'cron', scheduleValue: '', defaultParams: '' })
      : get(`/admin/scheduler/jobs/${id}`),
  ]);
  const note = notice();
  const name = h('input', { name: 'name', value: job.name, required: true, autocomplete: 'off' });
  const nameError = errorSlot();
  const handler = h('select', { name: 'handlerKey', required: true },
    h('option', { value: '' }, 'Choose a handler'),
    handlers.list.sort((a, b) => a.key.localeCompare(b.key)).map((x) =>
      h('option', { value: x.key, selected: x.key === job.handlerKey }, `${x.name} (${x.key})`)));
  if (job.handlerKey && !handlers.list.some((x) => x.key === job.handlerKey)) {
    handler.append(h('option', { value: job.handlerKey, selected: true }, `${job.handlerKey} (not registered)`));
  }
  const handlerError = errorSlot();
  const type = h('select', { name: 'scheduleType' },
    ['cron', 'interval', 'manual'].map((t) => h('option', { value: t, selected: t === job.scheduleType }, t)));
  const value = h('input', { name: 'scheduleValue', value: job.scheduleValue, autocomplete: 'off' });
  const valueError = errorSlot();
  const enabled = h('input', { type: 'checkbox', name: 'enabled', checked: job.enabled });
  const defaults = jsonEditor('Default parameters (JSON)', job.defaultParams, {
    hint: 'Secret values show as ****** ; leave them so to keep the stored ones.',
  });
  const preview = previewer(type, value, valueError);
  const alertRules = alertsFieldset(job.alerts);
  const save = h('button', { type: 'submit' }, isNew ? 'Create job' : 'Save changes');
  const form = h('form', { class: 'stack', novalidate: true, 'aria-label': 'Job' },
    note.el,
    field('Name', name, { error: nameError }),
    field('Handler', handler, { error: handlerError }),
    field('Schedule type', type),
    field('Schedule value', value, {
      hint: 'cron: five fields, e.g. */5 * * * * (TZ=Zone first for a zone); interval: 90s, 15m, 2h',
      error: valueError,
    }),
    h('label', { class: 'check' }, enabled, 'Enabled'),
    defaults.root,
    alertRules.root,
    preview.box,
    h('div', { class: 'actions' }, save, h('a', { href: '#/jobs' }, 'Back to jobs')));

  // Everything is read and checked at the press; what is sent is what was checked then.
  const read = () => {
    const body = {
      name: name.value.trim(), handlerKey: handler.value, enabled: enabled.checked,
      scheduleType: type.value, scheduleValue: type.value === 'manual' ? '' : value.value.trim(), defaultParams: defaults.text(),
    };
    const bad = [];
    const mark = (control, slot, message) => {
      setError(control, slot, message);
      if (message) bad.push(control);
    };
    mark(name, nameError, body.name ? '' : 'Enter a name.');
    mark(handler, handlerError, body.handlerKey ? '' : 'Choose a handler.');
    if (body.scheduleType !== 'manual' && !body.scheduleValue) mark(value, valueError, 'Enter a schedule value.');
    if (!defaults.check()) bad.push(defaults.area);
    const rules = alertRules.read();
    if (rules.bad) bad.push(rules.bad);
    body.alerts = rules.value;
    if (bad.length) {
      note.show('Fix the fields marked above.', true);
      bad[0].focus();
      return null;
    }
    return body;
  };
  onSubmit(form, save, note, read, async (body) => {
    const verdict = await preview.check(body.scheduleType, body.scheduleValue);
    if (!verdict.ok) {
      note.show(`Not saved: ${verdict.message}`, true);
      value.focus();
      return;
    }
    const saved = isNew ? await post('/admin/scheduler/jobs', body) : await put(`/admin/scheduler/jobs/${id}`, body);
    if (isNew) {
      location.hash = `#/jobs/${saved.id}`;
      return;
    }
    note.show('Saved.');
  });

  main.replaceChildren(...page(isNew ? 'New job' : `Job: ${job.name}`, form, isNew ? null : runSection({ id })));
  preview.update();
  if (q.get('run')) document.getElementById('run-now').focus();
  else name.focus();
}
