// The run policies' part of the job form: how long a run may take, what a run does while another
// one goes, how often a failed scheduled run is tried again, and which missed due time a
// starting worker still runs. Checked as the api checks them, before sending.
import { h, field, errorSlot, setError } from '../ui.js';

// Duration text as the api reads it ("90s", "1h30m", "250ms"), positive.
const DURATION = /^(?:\d+(?:\.\d*)?|\.\d+)(?:ns|us|µs|μs|ms|s|m|h)(?:(?:\d+(?:\.\d*)?|\.\d+)(?:ns|us|µs|μs|ms|s|m|h))*$/;
const positive = (text) => DURATION.test(text) && /[1-9]/.test(text);
const MAX_RETRIES = 10;

function textField(label, name, value, hint) {
  const input = h('input', { name, value: value || '', autocomplete: 'off', spellcheck: 'false' });
  const slot = errorSlot();
  return { input, slot, root: field(label, input, { hint, error: slot }) };
}

export function policiesPart({ job }) {
  const timeout = textField('Timeout', 'timeout', job.timeout,
    'Each run, scheduled or manual, is cancelled after this long (e.g. 90s, 1h30m); empty: no limit.');
  const overlapSel = h('select', { name: 'overlap' },
    [['', 'allow (start beside it)'], ['forbid', 'forbid (skip the new run)'], ['replace', 'replace (stop the old run first)']]
      .map(([v, t]) => h('option', { value: v, selected: (job.overlap === 'allow' ? '' : job.overlap || '') === v }, t)));
  const retries = h('input', {
    type: 'number', name: 'retries', min: 0, max: MAX_RETRIES, step: 1, inputmode: 'numeric',
    value: String(job.retries || 0), autocomplete: 'off',
  });
  const retriesSlot = errorSlot();
  const retryDelay = textField('Retry delay', 'retryDelay', job.retryDelay,
    'The wait before the first retry, doubled for each later one (at most an hour); empty: 10s.');
  const catchUp = textField('Catch-up window', 'catchUp', job.catchUp,
    'none (or empty): missed due times are not run; a window such as 1h: a starting worker runs the last one missed within it.');
  const root = h('fieldset', { class: 'stack' },
    h('legend', {}, 'Run policies'),
    timeout.root,
    field('While another run goes', overlapSel, { hint: 'What a new run does while a run of this job is going anywhere.' }),
    field('Retries', retries, {
      hint: `How often a failed scheduled run is run again, 0 to ${MAX_RETRIES}; manual runs never are.`, error: retriesSlot,
    }),
    retryDelay.root,
    catchUp.root);

  const read = (body, bad) => {
    const mark = (control, slot, message) => {
      setError(control, slot, message);
      if (message) bad.push(control);
    };
    const t = timeout.input.value.trim();
    mark(timeout.input, timeout.slot, t && !positive(t) ? 'Enter a positive duration such as 90s or 1h30m, or leave it empty.' : '');
    const n = retries.value.trim() === '' ? 0 : Number(retries.value);
    mark(retries, retriesSlot, retries.validity.badInput || !Number.isInteger(n) || n < 0 || n > MAX_RETRIES
      ? `Enter a whole number from 0 to ${MAX_RETRIES}.` : '');
    const d = retryDelay.input.value.trim();
    mark(retryDelay.input, retryDelay.slot, d && !positive(d) ? 'Enter a positive duration such as 30s, or leave it empty.' : '');
    const c = catchUp.input.value.trim();
    mark(catchUp.input, catchUp.slot, c && c !== 'none' && !positive(c) ? 'Enter none or a positive duration such as 1h.' : '');
    Object.assign(body, { timeout: t, overlap: overlapSel.value, retries: n, retryDelay: d, catchUp: c });
  };
  return { root, read };
}
