// The page's first script: small, so that the first calls go out at once;
// the interface itself is read after them, while they are answered.
import { isLinux } from './api';
import { sendStartCalls } from './startCalls';
import './styles.css';

sendStartCalls();
// Linux has none of the stack's named system fonts, and the engine looks
// each one up again for every size and weight it draws, which cost the first
// drawing about 0.1 s: Linux gets the font the stack ends in straight away.
if (isLinux) document.documentElement.style.setProperty('--font', 'sans-serif');
void import('./boot').then(({ boot }) => boot());
