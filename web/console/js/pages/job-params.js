// The form of a job's default parameters, built from what its handler publishes about them
// (GET /admin/scheduler/handlers, `params`): secrets as password fields that keep the mask,
// allowed values as selects, numbers as number inputs, each checked before sending. The raw JSON
// editor stays one switch away, and is all there is for a handler that describes nothing.
import { h, field, errorSlot, setError, jsonEditor, nextId } from '../ui.js';

const RAW_LABEL = 'Default parameters (JSON)';

// The stored text as an object of members, or null when it is not one (then only the raw editor
// can show it faithfully).
export function paramsObject(text) {
  if (!text || !text.trim()) return {};
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// The member of `obj` the handler would read for `name`: an exact match first, else one that
// matches without regard to case, as the decoders match them.
function memberOf(obj, name) {
  if (Object.hasOwn(obj, name)) return name;
  return Object.keys(obj).find((k) => k.toLowerCase() === name.toLowerCase());
}

function rangeText(spec) {
  const parts = [];
  if (spec.minimum !== undefined && spec.maximum !== undefined) parts.push(`${spec.minimum} to ${spec.maximum}`);
  else if (spec.minimum !== undefined) parts.push(`at least ${spec.minimum}`);
  else if (spec.maximum !== undefined) parts.push(`at most ${spec.maximum}`);
  if (spec.zeroAllowed) parts.push('or 0');
  return parts.join(' ');
}

function hintOf(spec) {
  const said = [spec.description];
  if (spec.default !== undefined) said.push(`Default: ${JSON.stringify(spec.default)}.`);
  const range = rangeText(spec);
  if (range) said.push(`Takes ${range}.`);
  if (spec.secret) said.push('Shown as ******; leave it so to keep the stored one.');
  return said.join(' ');
}

// The value `spec`'s condition reads (its member, else that member's default), when it has one.
function conditionValue(spec, obj, specs) {
  const when = spec.requiredWhen;
  const key = memberOf(obj, when.param);
  const value = key !== undefined && obj[key] !== null ? obj[key] : specs.find((s) => s.name === when.param)?.default;
  return value ?? '';
}

// What is wrong with `obj` as parameters of a handler that describes `specs`: one message per
// member, by name. Members it does not describe are the handler's to ignore.
export function paramProblems(specs, obj) {
  const out = {};
  for (const spec of specs) {
    const key = memberOf(obj, spec.name);
    const v = key === undefined ? undefined : obj[key];
    if (v === undefined || v === null || v === '') {
      if (spec.required) out[spec.name] = `Enter ${spec.name}.`;
      else if (spec.requiredWhen) {
        const mode = conditionValue(spec, obj, specs);
        if (spec.requiredWhen.oneOf.includes(mode)) out[spec.name] = `Enter ${spec.name}: ${spec.requiredWhen.param} ${mode} needs it.`;
      }
      continue;
    }
    if (spec.type === 'string') {
      if (typeof v !== 'string') out[spec.name] = `${spec.name} must be text.`;
      else if (spec.enum && !spec.enum.includes(v)) out[spec.name] = `${spec.name} must be one of ${spec.enum.join(', ')}.`;
    } else if (spec.type === 'boolean') {
      if (typeof v !== 'boolean') out[spec.name] = `${spec.name} must be true or false.`;
    } else if (typeof v !== 'number' || !Number.isFinite(v)) {
      out[spec.name] = `${spec.name} must be a number.`;
    } else if (spec.type === 'integer' && !Number.isInteger(v)) {
      out[spec.name] = `${spec.name} must be a whole number.`;
    } else if (!(spec.zeroAllowed && v === 0) &&
      ((spec.minimum !== undefined && v < spec.minimum) || (spec.maximum !== undefined && v > spec.maximum))) {
      out[spec.name] = `${spec.name} must be ${rangeText(spec)}.`;
    }
  }
  return out;
}

// One member's control: reads its value (undefined when left empty, NaN for a number that does
// not read) and shows it.
function control(spec, value) {
  const slot = errorSlot();
  let input;
  let read;
  let show;
  const name = `param-${spec.name}`;
  if (spec.enum) {
    const choices = spec.required || spec.default !== undefined ? spec.enum : ['', ...spec.enum];
    input = h('select', { name }, choices.map((c) => h('option', { value: c }, c || '(not set)')));
    read = () => input.value || undefined;
    show = (v) => { input.value = v ?? spec.default ?? ''; };
  } else if (spec.type === 'boolean') {
    input = h('input', { type: 'checkbox', name });
    read = () => input.checked;
    show = (v) => { input.checked = Boolean(v ?? spec.default); };
  } else if (spec.type === 'integer' || spec.type === 'number') {
    input = h('input', {
      type: 'number', name, inputmode: spec.type === 'integer' ? 'numeric' : 'decimal', step: spec.type === 'integer' ? 1 : 'any',
      min: spec.zeroAllowed ? 0 : spec.minimum, max: spec.maximum, autocomplete: 'off',
      placeholder: spec.default !== undefined ? String(spec.default) : undefined,
    });
    // A number input answers '' for text that is no number; its validity tells the two apart.
    read = () => (input.value.trim() === '' ? (input.validity.badInput ? NaN : undefined) : Number(input.value));
    show = (v) => { input.value = v === undefined || v === null ? '' : String(v); };
  } else {
    input = h('input', {
      type: spec.secret ? 'password' : 'text', name, autocomplete: spec.secret ? 'new-password' : 'off', spellcheck: 'false',
      placeholder: typeof spec.default === 'string' ? spec.default : undefined,
    });
    read = () => {
      const v = spec.secret ? input.value : input.value.trim();
      return v === '' ? undefined : v;
    };
    show = (v) => { input.value = typeof v === 'string' ? v : (v === undefined || v === null ? '' : JSON.stringify(v)); };
  }
  show(value);
  const label = `${spec.name}${spec.required ? ' (required)' : ''}`;
  return { spec, input, slot, read, show, root: field(label, input, { hint: hintOf(spec), error: slot }) };
}

// The default parameters' part of the job form for the handler chosen in `handlerSelect`,
// rebuilt when another is chosen. `read(body, bad)` sets body.defaultParams, or pushes the
// controls to fix onto `bad` after marking them.
export function paramsPart({ job, handlers, handlerSelect }) {
  const root = h('fieldset', { class: 'stack' });
  const specsOf = (key) => handlers.find((x) => x.key === key)?.params || [];
  const editor = jsonEditor(RAW_LABEL, job.defaultParams, {
    hint: 'Secret values show as ****** ; leave them so to keep the stored ones.',
  });
  const rawId = nextId('raw');
  const rawSwitch = h('input', { type: 'checkbox', id: rawId, name: 'rawParams' });
  const switchRow = h('label', { class: 'check', for: rawId }, rawSwitch, 'Edit as raw JSON');
  const rawSlot = errorSlot();
  let specs = [];
  let controls = [];
  // Members the form does not show, kept as they were.
  let extras = {};
  const fields = h('div', { class: 'stack' });
  const kept = h('p', { class: 'hint', hidden: true });
  // Plain boxes, which `hidden` hides: the labels' and stacks' own display would show through it.
  const fieldsBox = h('div', {}, fields, kept);
  const editorBox = h('div', {}, editor.root);
  const switchBox = h('div', {}, switchRow, rawSlot);

  // The object the fields hold, laid over the members they do not show.
  const collect = () => {
    const obj = { ...extras };
    for (const c of controls) {
      const v = c.read();
      if (v !== undefined) obj[c.spec.name] = v;
    }
    return obj;
  };
  const fill = (obj) => {
    extras = { ...obj };
    for (const c of controls) {
      const key = memberOf(obj, c.spec.name);
      c.show(key === undefined ? undefined : obj[key]);
      if (key !== undefined) delete extras[key];
      setError(c.input, c.slot, '');
    }
    const names = Object.keys(extras);
    kept.hidden = !names.length;
    kept.textContent = names.length ? `Also kept as they are (the handler does not read them): ${names.join(', ')}.` : '';
  };
  const raw = () => rawSwitch.checked || !specs.length;
  const layout = () => {
    const none = !specs.length;
    switchBox.hidden = none;
    fieldsBox.hidden = raw();
    editorBox.hidden = !raw();
  };
  const build = (key, obj) => {
    specs = specsOf(key);
    controls = specs.map((s) => control(s, undefined));
    fields.replaceChildren(...controls.map((c) => c.root));
    if (obj) fill(obj);
    else rawSwitch.checked = true; // not an object: only the raw text shows it as it is
    layout();
  };

  rawSwitch.addEventListener('change', () => {
    setError(rawSwitch, rawSlot, '');
    if (rawSwitch.checked) {
      const obj = collect();
      editor.area.value = Object.keys(obj).length ? JSON.stringify(obj, null, 2) : '';
      editor.check();
    } else {
      const obj = editor.check() ? paramsObject(editor.text()) : null;
      if (!obj) {
        rawSwitch.checked = true;
        setError(rawSwitch, rawSlot, 'The form shows a JSON object only: mend the text first.');
        return;
      }
      fill(obj);
    }
    layout();
  });
  handlerSelect.addEventListener('change', () => {
    // The values typed so far go with the form to the next handler's fields.
    const obj = raw() ? paramsObject(editor.text()) : collect();
    build(handlerSelect.value, obj);
    if (raw() && obj) editor.area.value = Object.keys(obj).length ? JSON.stringify(obj, null, 2) : '';
  });
  build(job.handlerKey, paramsObject(job.defaultParams));
  root.append(h('legend', {}, 'Default parameters'), switchBox, fieldsBox, editorBox);

  const read = (body, bad) => {
    if (raw()) {
      if (!editor.check()) {
        bad.push(editor.area);
        return;
      }
      const obj = paramsObject(editor.text());
      const problems = obj && specs.length ? Object.values(paramProblems(specs, obj)) : [];
      if (problems.length) {
        setError(editor.area, editor.root.querySelector('.error'), problems.join(' '));
        bad.push(editor.area);
        return;
      }
      body.defaultParams = editor.text();
      return;
    }
    const obj = collect();
    const problems = paramProblems(specs, obj);
    for (const c of controls) {
      const message = problems[c.spec.name] || '';
      setError(c.input, c.slot, message);
      if (message) bad.push(c.input);
    }
    body.defaultParams = Object.keys(obj).length ? JSON.stringify(obj) : '';
  };
  return { root, read };
}
