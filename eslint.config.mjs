// Format and lint rules of the web console's JavaScript and its browser test (scripts/check-style.sh
// js checks them; `scripts/check-style.sh js --fix` mends what can be mended). The format is the
// code's own: 2 spaces, single quotes, semicolons, lines of at most 140 columns, element trees
// built by nested calls laid out by hand. The tools are pinned by scripts/js-style and installed
// outside the tree by scripts/install.sh; SC_JS_STYLE_MODULES names their node_modules folder.
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const modules =
  process.env.SC_JS_STYLE_MODULES ||
  path.join(process.env.SC_CACHE || path.join(os.homedir(), '.cache', 'sched-center'), 'js-style', 'node_modules');
const resolve = createRequire(path.join(modules, 'noop.js')).resolve;
const load = async (name) => (await import(pathToFileURL(resolve(name)).href)).default;
const js = await load('@eslint/js');
const stylistic = await load('@stylistic/eslint-plugin');
const globals = await load('globals');

export default [
  js.configs.recommended,
  stylistic.configs.customize({
    indent: 2,
    quotes: 'single',
    semi: true,
    jsx: false,
    arrowParens: true,
    braceStyle: '1tbs',
    commaDangle: 'only-multiline',
    quoteProps: 'as-needed',
  }),
  {
    rules: {
      '@stylistic/max-len': ['error', { code: 140, ignoreUrls: true, ignoreRegExpLiterals: true }],
      // A short ternary keeps its test and first branch on one line, the other branch under it.
      '@stylistic/multiline-ternary': 'off',
      // A listener that only appends, `(d) => { log += d; }`, stays on its line.
      '@stylistic/max-statements-per-line': ['error', { max: 2 }],
      // Long concatenations break after the operator, a ternary before its `?` and `:`.
      '@stylistic/operator-linebreak': ['error', 'after', { overrides: { '?': 'before', ':': 'before' } }],
      // Faults the recommended set lets through.
      eqeqeq: ['error', 'always'],
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'all' }],
      'no-var': 'error',
      'prefer-const': 'error',
      'no-shadow': 'error',
      'no-template-curly-in-string': 'error',
      'no-self-compare': 'error',
      'no-unmodified-loop-condition': 'error',
      'no-unreachable-loop': 'error',
      'array-callback-return': 'error',
      'consistent-return': 'error',
      'no-throw-literal': 'error',
      'prefer-promise-reject-errors': 'error',
      'no-useless-assignment': 'error',
      'no-implicit-globals': 'error',
      'no-sequences': 'error',
      'no-unused-expressions': 'error',
      'no-loop-func': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      radix: 'error',
    },
  },
  { files: ['web/console/js/**/*.js'], languageOptions: { globals: globals.browser } },
  // The browser test runs in Node, and the functions it hands to page.evaluate run in the page.
  { files: ['internal/console/**/*.mjs'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ['eslint.config.mjs'], languageOptions: { globals: globals.node } },
];
