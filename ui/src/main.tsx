import { createRoot } from 'react-dom/client';
import { isLinux } from './api';
import { App } from './App';
import { sendStartCalls } from './startCalls';
import './styles.css';

sendStartCalls();
// Linux has none of the stack's named system fonts, and the engine looks
// each one up again for every size and weight it draws, which cost the first
// drawing about 0.1 s: Linux gets the font the stack ends in straight away.
if (isLinux) document.documentElement.style.setProperty('--font', 'sans-serif');
createRoot(document.getElementById('root')!).render(<App />);
