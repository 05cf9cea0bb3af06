// The URL rewrite as a guided flow: a dry run shows what would change (the counts per target and
// the samples it logged); from a finished dry run "Apply" starts the same rewrite for real after a
// confirmation that names the prefixes and the counts; the apply's page shows the batch it wrote,
// and "Roll back this batch" restores it. Any run that changes data asks first.
import { post } from '../api.js';
import { h, table, busy, confirmAction } from '../ui.js';
import { paramsObject } from './job-params.js';

export const REWRITE = 'url-rewrite';
const MIGRATION = 's3-migrate';

const modeOf = (params) => (params && typeof params.mode === 'string' && params.mode) || 'dry-run';

// Whether a run of `handlerKey` with these parameters (an object) changes data: an apply or a
// rollback of the URL rewrite, and every migration.
export function changesData(handlerKey, params) {
  if (handlerKey === MIGRATION) return true;
  return handlerKey === REWRITE && ['apply', 'rollback'].includes(modeOf(params));
}

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// "5 in user.face_url, 2 in msg": the targets that change, from a run's counts per target.
function perTarget(result) {
  const parts = Array.isArray(result?.parts) ? result.parts : [];
  const changing = parts.filter((p) => p && Number(p.changed) > 0);
  return changing.length ? changing.map((p) => `${p.changed} in ${p.name}`).join(', ') : 'none in any target';
}

// What the confirmation of a data-changing run says.
function confirmText(handlerKey, jobName, params, counts) {
  if (handlerKey === MIGRATION) {
    return `The migration of ${jobName} copies the objects of engine ${params.sourceEngine || '(not set)'} to ` +
      `${params.destEngine || '(not set)'} and switches their records to it. Source objects are kept.`;
  }
  if (modeOf(params) === 'rollback') {
    return `Every value that batch ${params.batchId || '(not set)'} rewrote is restored from its backups.`;
  }
  const told = counts
    ? `The dry run found ${plural(Number(counts.changed) || 0, 'document')} to change: ${perTarget(counts)}.`
    : 'How many documents change is not known here: a dry run shows it.';
  return `Every URL that begins with ${params.oldPrefix || '(not set)'} is rewritten to begin with ` +
    `${params.newPrefix || '(not set)'}. ${told} Backups are written under a new batch, which can be rolled back.`;
}

const TITLES = { apply: 'Apply the rewrite?', rollback: 'Roll back this batch?' };
const YES = { apply: 'Apply the rewrite', rollback: 'Roll back the batch' };

// Asks before a run that changes data; answers true for any other run, or when the operator
// agreed. `params` is the run's parameters as an object (or JSON text).
export async function confirmDataRun(handlerKey, jobName, params, counts) {
  const obj = typeof params === 'string' ? paramsObject(params) || {} : params || {};
  if (!changesData(handlerKey, obj)) return true;
  const mode = handlerKey === MIGRATION ? 'migrate' : modeOf(obj);
  return confirmAction({
    title: TITLES[mode] || 'Start the migration?',
    text: confirmText(handlerKey, jobName, obj, counts),
    yes: YES[mode] || 'Start the migration',
  });
}

// Starts an async run of `jobId` with `params` laid over its defaults and opens its page.
async function start(jobId, params) {
  const r = await post(`/admin/scheduler/jobs/${jobId}/run`, { async: true, params });
  location.hash = `#/history/${r.executionID}`;
}

// The job page's start of the flow: a dry run with the saved default parameters. `refresh()`
// shows them again after a save.
export function rewriteSection(job, note) {
  if (job.handlerKey !== REWRITE) return null;
  const dry = h('button', { type: 'button', id: 'rewrite-dry-run' }, 'Dry run');
  dry.addEventListener('click', () => busy(dry, note, () => start(job.id, { mode: 'dry-run' })));
  const prefixes = h('p', {});
  const refresh = () => {
    const saved = paramsObject(job.defaultParams) || {};
    prefixes.textContent = `From ${saved.oldPrefix || '(no old prefix saved)'} to ${saved.newPrefix || '(no new prefix saved)'}, ` +
      'with the saved default parameters.';
  };
  refresh();
  const root = h('section', { 'aria-labelledby': 'rewrite-title', class: 'stack' },
    h('h2', { id: 'rewrite-title' }, 'Guided rewrite'),
    prefixes,
    h('p', { class: 'hint' }, 'A dry run changes nothing: its page shows what would change, and from there the rewrite is applied.'),
    h('div', { class: 'actions' }, dry));
  return { root, refresh };
}

// The samples a rewrite logged ("[target] sample: old -> new"), by target.
function samplesOf(logText) {
  const out = [];
  for (const line of (logText || '').split('\n')) {
    const m = line.match(/^\[([^\]]+)\] sample: (.*)$/);
    if (m) out.push([m[1], m[2]]);
  }
  return out;
}

// The run page's part of the flow for a run of a URL rewrite job (null for any other): the
// samples, and the next step once the run has ended. `update(e)` follows the record.
export function rewriteRunPart(job, note) {
  if (!job || job.handlerKey !== REWRITE) return null;
  const root = h('div', {});
  let shown = '';
  const update = (e) => {
    const params = paramsObject(e.paramsSnapshot) || {};
    const result = e.result && typeof e.result === 'object' ? e.result : null;
    const mode = result?.mode || modeOf(params);
    const ended = e.status !== 'running';
    const samples = samplesOf(e.logText);
    // Rebuilt only when something it shows has changed, so that a press is not lost to a poll.
    const key = JSON.stringify([e.status, mode, result?.batchId, samples.length]);
    if (key === shown) return;
    shown = key;
    const children = [];
    if (samples.length) {
      children.push(h('section', { id: 'rewrite-samples', 'aria-labelledby': 'samples-title' },
        h('h2', { id: 'samples-title' }, mode === 'dry-run' ? 'What would change (samples)' : 'Samples'),
        table('Sample changes per target', ['Target', 'Sample'], samples.map(([t, s]) => h('tr', {}, h('td', {}, t), h('td', {}, s))))));
    }
    const actions = [];
    if (ended && e.status === 'success' && mode === 'dry-run') {
      const apply = h('button', { type: 'button', id: 'rewrite-apply' }, 'Apply this rewrite');
      apply.addEventListener('click', async () => {
        const next = { ...params, mode: 'apply' };
        delete next.batchId;
        if (!(await confirmDataRun(REWRITE, job.name, next, result))) return;
        await busy(apply, note, () => start(e.jobConfigId, next));
      });
      actions.push(apply);
    }
    if (ended && mode === 'apply' && result?.batchId) {
      const back = h('button', { type: 'button', id: 'rewrite-rollback', class: 'secondary' }, 'Roll back this batch');
      back.addEventListener('click', async () => {
        const next = { mode: 'rollback', batchId: result.batchId };
        if (!(await confirmDataRun(REWRITE, job.name, next))) return;
        await busy(back, note, () => start(e.jobConfigId, next));
      });
      actions.push(back);
    }
    if (actions.length) {
      children.push(h('section', { 'aria-labelledby': 'rewrite-next-title' },
        h('h2', { id: 'rewrite-next-title' }, 'Next step'),
        result?.batchId && mode === 'apply' ? h('p', {}, `This apply wrote batch ${result.batchId}.`) : null,
        h('div', { class: 'actions' }, actions)));
    }
    root.replaceChildren(...children);
  };
  return { root, update };
}
