import { createRoot } from 'react-dom/client';
import { App } from './App';
import { sendStartCalls } from './startCalls';
import './styles.css';

sendStartCalls();
createRoot(document.getElementById('root')!).render(<App />);
