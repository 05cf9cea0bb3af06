import { api, session } from '../api.js';
import { h, field, page } from '../ui.js';

export function render(main, _params, query) {
  const account = h('input', { name: 'account', autocomplete: 'username', required: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const reason = query.get('reason');
  const message = h('p', { class: 'notice error', role: 'alert', id: 'login-error', hidden: !reason },
    reason ? `Signed out: ${reason}` : '');
  const submit = h('button', { type: 'submit' }, 'Sign in');
  const form = h('form', { class: 'stack', 'aria-labelledby': 'login-title', novalidate: true },
    message,
    field('Account', account),
    field('Password', password),
    h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    // A press while a sign-in is under way does nothing.
    if (submit.disabled) return;
    const credentials = { account: account.value.trim(), password: password.value };
    if (!credentials.account || !credentials.password) {
      message.hidden = false;
      message.textContent = 'Enter your account and password.';
      (credentials.account ? password : account).focus();
      return;
    }
    submit.disabled = true;
    try {
      const answer = await api('POST', '/admin/account/login', credentials);
      // The profile's record has no role: it is always a super admin.
      session.start(answer.token, answer.account, 'role' in answer ? answer.role : 'super_admin');
      // Back to the page that was asked for: a path of the console's own, never another address.
      const next = query.get('next') || '';
      location.hash = next.startsWith('/') && !next.startsWith('/login') ? `#${next}` : '#/dashboard';
    } catch (e) {
      message.hidden = false;
      message.textContent = e.status === 401 ? `Sign-in refused: ${e.message}` : e.message;
      password.select();
    } finally {
      submit.disabled = false;
    }
  });
  const [title] = page('Sign in');
  title.id = 'login-title';
  main.replaceChildren(title, form);
  account.focus();
}
