// The job form's alert rules: the job's `alerts` member. A rule left empty (or on "Default")
// keeps the global default; the api checks the values again and names what it refuses.
import { h, field, errorSlot, setError } from '../ui.js';

// Duration text as Go writes it ("90s", "1h30m"), or a bare 0.
const DURATION = /^(0|([0-9]+(\.[0-9]+)?(ns|us|µs|ms|s|m|h))+)$/;

const TEXT_RULES = [
  ['missedAfter', 'Missed run after', 'Alert when a due run has not started this long after its due time, e.g. 5m.'],
  ['longerThan', 'Running longer than', 'Alert once for a run still going this long, e.g. 1h. 0: off.'],
  ['successWithin', 'Success within', 'Alert once when no run succeeded within this long, e.g. 26h. 0: off.'],
];

function choice(name, value) {
  const now = value === true ? 'true' : value === false ? 'false' : '';
  return h('select', { name },
    [['', 'Default'], ['true', 'Yes'], ['false', 'No']].map(([v, t]) => h('option', { value: v, selected: v === now }, t)));
}

// The fieldset for `alerts` (the job's stored member, or none); `read()` answers
// { value, bad }: the member to send (null for none of its own) and the first control in error.
export function alertsFieldset(alerts) {
  const a = alerts && typeof alerts === 'object' ? alerts : {};
  const onFailure = choice('onFailure', a.onFailure);
  const onRecovery = choice('onRecovery', a.onRecovery);
  const texts = TEXT_RULES.map(([name, label, hint]) => {
    const control = h('input', { name, value: a[name] ?? '', autocomplete: 'off' });
    const slot = errorSlot();
    return { name, control, slot, root: field(label, control, { hint, error: slot }) };
  });
  const usual = h('input', {
    name: 'longerThanUsual', type: 'number', min: 0, max: 1000, step: 'any', value: a.longerThanUsual ?? '',
  });
  const usualError = errorSlot();
  const root = h('fieldset', { class: 'stack' },
    h('legend', {}, 'Alerts'),
    field('Alert on failure', onFailure),
    field('Alert on recovery', onRecovery),
    texts.map((t) => t.root),
    field('Running longer than usual (times)', usual, {
      hint: 'Alert once for a run going this many times the median of the job\'s recent successful runs, e.g. 3. 0: off.',
      error: usualError,
    }));

  const read = () => {
    const value = {};
    let bad = null;
    if (onFailure.value) value.onFailure = onFailure.value === 'true';
    if (onRecovery.value) value.onRecovery = onRecovery.value === 'true';
    for (const t of texts) {
      const text = t.control.value.trim();
      const wrong = text && !DURATION.test(text) ? 'Enter a duration such as 90s, 15m or 2h.' : '';
      setError(t.control, t.slot, wrong);
      if (wrong && !bad) bad = t.control;
      if (text) value[t.name] = text;
    }
    const times = usual.value.trim();
    const n = Number(times);
    const wrong = times && (!Number.isFinite(n) || (n !== 0 && (n < 1 || n > 1000))) ? 'Enter a number from 1 to 1000, or 0.' : '';
    setError(usual, usualError, wrong);
    if (wrong && !bad) bad = usual;
    if (times && !wrong) value.longerThanUsual = n;
    return { value: Object.keys(value).length ? value : null, bad };
  };
  return { root, read };
}
