// The further admin users: their list, and one user's details and password.
import { get, post } from '../api.js';
import { deleteButton } from '../deletes.js';
import { saveRecord, simpleForm } from '../forms.js';
import { h, page, table, timeEl, notice, plural } from '../ui.js';

export async function list(main) {
  const note = notice();
  const render = async () => {
    const all = (await get('/admin/admin-users')).list;
    main.replaceChildren(...page('Admin users',
      h('p', {}, h('a', { href: '#/users/new' }, 'New admin user')), note.el,
      table(plural(all.length, 'admin user'), ['Account', 'Nickname', 'Status', 'Role', 'Remark', 'Updated', 'Actions'],
        all.map((u) => h('tr', {},
          h('td', {}, h('a', { href: `#/users/${u.id}` }, u.account)),
          h('td', {}, u.nickname), h('td', {}, u.status), h('td', {}, u.role), h('td', {}, u.remark),
          h('td', {}, timeEl(u.updatedAt)),
          h('td', {}, deleteButton({
            what: 'admin user', name: u.account, path: `/admin/admin-users/${u.id}`, note, done: render,
            consequence: 'The account can no longer sign in, and its sessions end.',
          })))))));
  };
  await render();
}

export async function edit(main, [id]) {
  const isNew = id === 'new';
  const u = isNew ? { account: '', nickname: '', status: 'active', role: 'super_admin', remark: '' }
    : (await get('/admin/admin-users')).list.find((x) => x.id === id);
  if (!u) throw new Error('admin user not found');
  const fields = [
    ['account', 'Account', { required: true, value: u.account }],
    ['nickname', 'Nickname', { required: true, value: u.nickname }],
    ['status', 'Status', { options: ['active', 'disabled'], value: u.status }],
    // A stored role of another text stays offered as it is, so that saving changes nothing unasked.
    ['role', 'Role', { options: [...new Set(['super_admin', 'operator', 'viewer', u.role])], value: u.role }],
    ['remark', 'Remark', { value: u.remark }],
  ];
  if (isNew) {
    fields.push(['password', 'Password', { type: 'password', autocomplete: 'new-password', hint: 'Empty: the default admin password.' }]);
  }
  const details = simpleForm('Admin user', fields, isNew ? 'Create user' : 'Save user',
    saveRecord('/admin/admin-users', 'users', id, 'User saved.'));
  const parts = [details.form];
  if (!isNew) {
    const pw = simpleForm('Set password', [
      ['oldPassword', 'Current password', { type: 'password', autocomplete: 'current-password', hint: 'Needed for your own account.' }],
      ['newPassword', 'New password', { type: 'password', required: true, autocomplete: 'new-password' }],
    ], 'Set password', async (v, note, c) => {
      await post(`/admin/admin-users/${id}/change-password`, v);
      c.oldPassword.control.value = '';
      c.newPassword.control.value = '';
      note.show('Password changed.');
    });
    parts.push(h('h2', {}, 'Password'), pw.form);
  }
  main.replaceChildren(...page(isNew ? 'New admin user' : `Admin user: ${u.account}`,
    ...parts, h('p', {}, h('a', { href: '#/users' }, 'Back to admin users'))));
}
