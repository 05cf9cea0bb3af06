// Forms shared by the account and settings pages.
import { post, put } from './api.js';
import { h, field, errorSlot, setError, notice, onSubmit, watchUnsaved, markSaved } from './ui.js';

// A form of text inputs with required ones checked before sending. `fields` are
// [name, label, {type, required, value, hint, options}]; answers the form and a reader of values.
export function simpleForm(label, fields, submitText, send) {
  const note = notice();
  const controls = {};
  const rows = fields.map(([name, text, o = {}]) => {
    let control;
    if (o.options) {
      control = h('select', { name }, o.options.map((v) => h('option', { value: v, selected: v === o.value }, v)));
    } else if (o.type === 'checkbox') {
      control = h('input', { type: 'checkbox', name, checked: o.value });
      controls[name] = { control };
      return h('label', { class: 'check' }, control, text);
    } else {
      control = h(o.type === 'textarea' ? 'textarea' : 'input', {
        name, type: o.type === 'textarea' ? undefined : o.type || 'text', value: o.value || '',
        autocomplete: o.autocomplete || 'off', required: o.required,
      });
    }
    const slot = errorSlot();
    controls[name] = { control, slot, required: o.required, label: text };
    return field(text, control, { hint: o.hint, error: slot });
  });
  const submit = h('button', { type: 'submit' }, submitText);
  const form = h('form', { class: 'stack', novalidate: true, 'aria-label': label },
    note.el, ...rows, h('div', { class: 'actions' }, submit));
  const values = () => Object.fromEntries(Object.entries(controls).map(([k, { control }]) =>
    [k, control.type === 'checkbox' ? control.checked : control.value.trim()]));
  // The values are read and checked at the press; what is sent is what was checked then.
  onSubmit(form, submit, note, () => {
    let first = null;
    for (const { control, slot, required, label: l } of Object.values(controls)) {
      if (!slot) continue;
      const missing = required && !control.value.trim();
      setError(control, slot, missing ? `Enter ${l.toLowerCase()}.` : '');
      if (missing && !first) first = control;
    }
    if (first) {
      note.show('Fix the fields marked below.', true);
      first.focus();
      return null;
    }
    return values();
  }, async (v) => {
    await send(v, note, controls);
    markSaved(form);
  });
  // Leaving with changes not sent asks first.
  watchUnsaved(form);
  return { form, note, controls };
}

// The send of a record's form (for simpleForm): a new record is created at `path` and its page,
// #/<route>/<id>, opened; an existing one is saved at `path`/<id> and `savedText` shown.
export function saveRecord(path, route, id, savedText) {
  return async (v, note) => {
    if (id === 'new') {
      const created = await post(path, v);
      location.hash = `#/${route}/${created.id}`;
      return;
    }
    await put(`${path}/${id}`, v);
    note.show(savedText);
  };
}
