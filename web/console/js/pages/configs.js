// The system configs: their list with a toggle each, and one config's details.
import { get, post } from '../api.js';
import { deleteButton } from '../deletes.js';
import { saveRecord, simpleForm } from '../forms.js';
import { h, page, table, notice, busy, plural } from '../ui.js';

export async function list(main) {
  const note = notice();
  const render = async () => {
    const all = (await get('/admin/system-configs')).list;
    const rows = all.map((c) => {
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
        h('td', {}, c.enabled ? 'enabled' : 'disabled'),
        h('td', { class: 'actions' }, toggle,
          deleteButton({ what: 'system config', name: c.key, path: `/admin/system-configs/${c.id}`, note, done: render })));
    });
    main.replaceChildren(...page('System configs', h('p', {}, h('a', { href: '#/configs/new' }, 'New system config')), note.el,
      table(plural(all.length, 'system config'), ['Key', 'Title', 'Value', 'Type', 'State', 'Actions'], rows)));
  };
  await render();
}

export async function edit(main, [id]) {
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
  ], isNew ? 'Create config' : 'Save config', saveRecord('/admin/system-configs', 'configs', id, 'Config saved.'));
  main.replaceChildren(...page(isNew ? 'New system config' : `System config: ${c.key}`,
    f.form, h('p', {}, h('a', { href: '#/configs' }, 'Back to system configs'))));
}
