// The admin API as the console speaks it: the token lives in sessionStorage for this tab only,
// and any 401 drops it and returns to the sign-in page with the server's reason.
const TOKEN = 'sc.console.token';
const ACCOUNT = 'sc.console.account';
const ROLE = 'sc.console.role';
const LOGIN = '/admin/account/login';
const LOGOUT = '/admin/account/logout';

export class ApiError extends Error {
  constructor(status, message) {
    super(message || `request failed with status ${status}`);
    this.status = status;
  }
}

export const session = {
  token: () => sessionStorage.getItem(TOKEN),
  account: () => sessionStorage.getItem(ACCOUNT) || '',
  role: () => sessionStorage.getItem(ROLE) || '',
  start(token, account, role) {
    sessionStorage.setItem(TOKEN, token);
    sessionStorage.setItem(ACCOUNT, account);
    sessionStorage.setItem(ROLE, role || '');
  },
  // Drops the session and shows the sign-in page; a refused token (a `reason`) comes back to
  // the page it was refused on once signed in again.
  end(reason) {
    sessionStorage.removeItem(TOKEN);
    sessionStorage.removeItem(ACCOUNT);
    sessionStorage.removeItem(ROLE);
    const q = new URLSearchParams();
    if (reason) {
      q.set('reason', reason);
      const here = location.hash.replace(/^#/, '');
      if (here && !here.startsWith('/login')) q.set('next', here);
    }
    const text = q.toString();
    location.hash = `#/login${text ? `?${text}` : ''}`;
  },
};

// Ends the session on the server, so that the token stops everywhere (and with it every other
// token of the account), then in this tab. The tab is signed out even when the server cannot be
// reached or has refused the token already.
export async function signOut() {
  const token = session.token();
  if (token) {
    try {
      await fetch(LOGOUT, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, cache: 'no-store' });
    } catch {
      // Unreachable: the token is dropped here all the same.
    }
  }
  session.end('');
}

async function errorText(res) {
  const text = await res.text();
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string') return body.error;
  } catch {
    // Not JSON: the router's plain-text answers.
  }
  return text.trim();
}

// Calls the API; `body` is an object (sent as JSON) or a JSON text. Answers the decoded JSON, or
// the Response itself with { raw: true }.
export async function api(method, path, body, { raw = false } = {}) {
  const headers = {};
  const token = session.token();
  if (token && path !== LOGIN) headers.Authorization = `Bearer ${token}`;
  let payload;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const res = await fetch(path, { method, headers, body: payload, cache: 'no-store' });
  if (res.status === 401 && path !== LOGIN) {
    const reason = await errorText(res);
    session.end(reason || 'signed out');
    throw new ApiError(401, reason);
  }
  if (!res.ok) throw new ApiError(res.status, await errorText(res));
  return raw ? res : res.json();
}

export const get = (path) => api('GET', path);
export const post = (path, body) => api('POST', path, body);
export const put = (path, body) => api('PUT', path, body);

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, v);
  }
  const text = q.toString();
  return text ? `?${text}` : '';
}
