import { get, post, put, session } from '../api.js';
import { h, page, table, timeEl, field, errorSlot, setError, notice, jsonEditor, busy, onSubmit } from '../ui.js';

// A form of text inputs with required ones checked before sending. `fields` are
// [name, label, {type, required, value, hint, options}]; answers the form and a reader of values.
function simpleForm(label, fields, submitText, send) {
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
  }, (v) => send(v, note, controls));
  return { form, note, controls };
}

export async function profile(main) {
  const p = await get('/admin/account/profile');
  const details = simpleForm('Profile', [
    ['account', 'Account', { required: true, value: p.account }],
    ['nickname', 'Nickname', { required: true, value: p.nickname }],
    ['avatar', 'Avatar URL', { value: p.avatar }],
    ['remark', 'Remark', { value: p.remark }],
  ], 'Save profile', async (v, note) => {
    await put('/admin/account/profile', v);
    note.show('Profile saved.');
  });
  const password = simpleForm('Change password', [
    ['oldPassword', 'Current password', { type: 'password', required: true, autocomplete: 'current-password' }],
    ['newPassword', 'New password', { type: 'password', required: true, autocomplete: 'new-password' }],
    ['confirm', 'New password again', { type: 'password', required: true, autocomplete: 'new-password' }],
  ], 'Change password', async (v, note, c) => {
    if (v.newPassword !== v.confirm) {
      setError(c.confirm.control, c.confirm.slot, 'The two new passwords differ.');
      c.confirm.control.focus();
      return;
    }
    await post('/admin/account/change-password', { oldPassword: v.oldPassword, newPassword: v.newPassword });
    // The change ends this session's token too.
    session.end('password changed; sign in with the new one');
  });
  main.replaceChildren(...page('Profile',
    h('p', {}, `Signed in as ${session.account()}. Last updated `, timeEl(p.updatedAt), '.'),
    details.form, h('h2', {}, 'Password'), password.form));
}

export async function users(main) {
  const list = (await get('/admin/admin-users')).list;
  main.replaceChildren(...page('Admin users',
    h('p', {}, h('a', { href: '#/users/new' }, 'New admin user')),
    table(`${list.length} admin users`, ['Account', 'Nickname', 'Status', 'Role', 'Remark', 'Updated'],
      list.map((u) => h('tr', {},
        h('td', {}, h('a', { href: `#/users/${u.id}` }, u.account)),
        h('td', {}, u.nickname), h('td', {}, u.status), h('td', {}, u.role), h('td', {}, u.remark),
        h('td', {}, timeEl(u.updatedAt)))))));
}

export async function editUser(main, [id]) {
  const isNew = id === 'new';
  const u = isNew ? { account: '', nickname: '', status: 'active', role: 'super_admin', remark: '' }
    : (await get('/admin/admin-users')).list.find((x) => x.id === id);
  if (!u) throw new Error('admin user not found');
  const fields = [
    ['account', 'Account', { required: true, value: u.account }],
    ['nickname', 'Nickname', { required: true, value: u.nickname }],
    ['status', 'Status', { options: ['active', 'disabled'], value: u.status }],
    ['role', 'Role', { value: u.role }],
    ['remark', 'Remark', { value: u.remark }],
  ];
  if (isNew) {
    fields.push(['password', 'Password', { type: 'password', autocomplete: 'new-password', hint: 'Empty: the default admin password.' }]);
  }
  const details = simpleForm('Admin user', fields, isNew ? 'Create user' : 'Save user', async (v, note) => {
    if (isNew) {
      const created = await post('/admin/admin-users', v);
      location.hash = `#/users/${created.id}`;
      return;
    }
    await put(`/admin/admin-users/${id}`, v);
    note.show('User saved.');
  });
  const parts = [details.form];
  if (!isNew) {
    const pw = simpleForm('Set password', [
      ['newPassword', 'New password', { type: 'password', required: true, autocomplete: 'new-password' }],
    ], 'Set password', async (v, note, c) => {
      await post(`/admin/admin-users/${id}/change-password`, v);
      c.newPassword.control.value = '';
      note.show('Password changed.');
    });
    parts.push(h('h2', {}, 'Password'), pw.form);
  }
  main.replaceChildren(...page(isNew ? 'New admin user' : `Admin user: ${u.account}`,
    ...parts, h('p', {}, h('a', { href: '#/users' }, 'Back to admin users'))));
}

export async function configs(main) {
  const note = notice();
  const render = async () => {
    const list = (await get('/admin/system-configs')).list;
    const rows = list.map((c) => {
      const action = c.enabled ? 'Disable' : 'Enable';
      const toggle = h('button', { type: 'button', class: 'secondary', 'aria-label': `${action}: ${c.key}` }, action);
      toggle.addEventListener('click', () => busy(toggle, note, async () => {
        await post(`/admin/system-configs/${c.id}/toggle`, { enabled: !c.enabled });
        note.show(`${c.key} ${c.enabled ? 'disabled' : 'enabled'}.`);
        await render();
      }));
      return h('tr', {},
        h('td', {}, h('a', { href: `#/configs/${c.id}` }, c.key)),
        h('td', {}, c.title), h('td', {}, c.value), h('td', {}, c.valueType),
        h('td', {}, c.enabled ? 'enabled' : 'disabled'), h('td', {}, toggle));
    });
    main.replaceChildren(...page('System configs', h('p', {}, h('a', { href: '#/configs/new' }, 'New system config')), note.el,
      table(`${list.length} system configs`, ['Key', 'Title', 'Value', 'Type', 'State', 'Actions'], rows)));
  };
  await render();
}

export async function editConfig(main, [id]) {
  const isNew = id === 'new';
  const c = isNew ? { key: '', title: '', value: '', valueType: 'string', description: '', enabled: true }
    : (await get('/admin/system-configs')).list.find((x) => x.id === id);
  if (!c) throw new Error('system config not found');
  const f = simpleForm('System config', [
    ['key', 'Key', { required: true, value: c.key }],
    ['title', 'Title', { required: true, value: c.title }],
    ['valueType', 'Value type', { required: true, value: c.valueType, hint: 'A free label such as string, number or json.' }],
    ['value', 'Value', { value: c.value }],
    ['description', 'Description', { value: c.description }],
    ['enabled', 'Enabled', { type: 'checkbox', value: c.enabled }],
  ], isNew ? 'Create config' : 'Save config', async (v, note) => {
    if (isNew) {
      const created = await post('/admin/system-configs', v);
      location.hash = `#/configs/${created.id}`;
      return;
    }
    await put(`/admin/system-configs/${id}`, v);
    note.show('Config saved.');
  });
  main.replaceChildren(...page(isNew ? 'New system config' : `System config: ${c.key}`,
    f.form, h('p', {}, h('a', { href: '#/configs' }, 'Back to system configs'))));
}

export async function globalConfig(main) {
  const g = await get('/admin/scheduler/global-config');
  const note = notice();
  const editor = jsonEditor('Global config (JSON)', g.config, { allowEmpty: false });
  const save = h('button', { type: 'submit' }, 'Save global config');
  const stamp = h('p', { class: 'hint' }, `Last changed by ${g.updatedBy || '—'} at `, timeEl(g.updatedAt), '.');
  const form = h('form', { class: 'stack', novalidate: true, 'aria-label': 'Global config' },
    note.el, editor.root, h('div', { class: 'actions' }, save));
  onSubmit(form, save, note, () => {
    const text = editor.text();
    if (!editor.check()) {
      note.show('Not saved: the text is not valid JSON.', true);
      editor.focus();
      return null;
    }
    return text;
  }, async (text) => {
    const saved = await put('/admin/scheduler/global-config', `{"config":${text}}`);
    stamp.replaceChildren(`Last changed by ${saved.updatedBy || '—'} at `, timeEl(saved.updatedAt), '.');
    note.show('Global config saved.');
  });
  main.replaceChildren(...page('Global config', stamp, form));
}
