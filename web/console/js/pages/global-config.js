// The scheduler's global config, edited as JSON.
import { get, put } from '../api.js';
import { h, page, timeEl, notice, jsonEditor, onSubmit } from '../ui.js';

export async function render(main) {
  const g = await get('/admin/scheduler/global-config');
  const note = notice();
  const editor = jsonEditor('Global config (JSON)', g.config, { allowEmpty: false });
  const save = h('button', { type: 'submit' }, 'Save global config');
  const stamp = h('p', { class: 'hint' }, `Last changed by ${g.updatedBy || '—'} at `, timeEl(g.updatedAt), '.');
  // Say plainly whether anything goes by the text: without APPLY_GLOBAL_CONFIG nothing does.
  const applies = h('p', { class: 'hint', 'data-applied': String(Boolean(g.applied)) }, g.applied
    ? 'Applied: maxConcurrentJobs bounds the runs going at once in the api and in each worker, ' +
    'and defaultTimeoutSeconds is the timeout of jobs that set none.'
    : 'Stored only: nothing reads these members (the api and the workers apply maxConcurrentJobs ' +
      'and defaultTimeoutSeconds when started with APPLY_GLOBAL_CONFIG=true).');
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
  main.replaceChildren(...page('Global config', applies, stamp, form));
}
