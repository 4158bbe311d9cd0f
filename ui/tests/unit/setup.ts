import { configure } from '@testing-library/react';

// Waiting for the page to settle may take long on a loaded CI machine; the
// tests wait for what they expect, never for a time.
configure({ asyncUtilTimeout: 15000 });
