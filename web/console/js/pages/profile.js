// The signed-in account's profile and password.
import { get, post, put, session } from '../api.js';
import { simpleForm } from '../forms.js';
import { h, page, timeEl, setError } from '../ui.js';

export async function render(main) {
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
