// Deleting a record from the console: a button that asks in a dialog first, naming what goes,
// then sends the DELETE. Shared by the pages of jobs, admin users and system configs.
import { api } from './api.js';
import { h, busy, confirmAction } from './ui.js';

// `what` names the kind ("admin user"), `name` the record; `path` is its route. After a delete
// `done()` runs (a refresh, a move to the list); a refusal (409) shows in `note`.
export function deleteButton({ what, name, path, note, done, consequence = '' }) {
  const button = h('button', { type: 'button', class: 'danger', 'aria-label': `Delete ${what}: ${name}` }, 'Delete');
  button.addEventListener('click', async () => {
    const yes = await confirmAction({
      title: `Delete ${what} “${name}”?`,
      text: `This cannot be undone.${consequence ? ` ${consequence}` : ''}`,
      yes: `Delete ${what}`,
    });
    if (!yes) return;
    await busy(button, note, async () => {
      await api('DELETE', path);
      note.show(`${what[0].toUpperCase()}${what.slice(1)} “${name}” deleted.`);
      await done();
    });
  });
  return button;
}
