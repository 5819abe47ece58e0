// The desktop shell opens the page as /index.html; the page has one route, "/".
import type { Reroute } from '@sveltejs/kit';

export const reroute: Reroute = ({ url }) => (url.pathname.endsWith('/index.html') ? '/' : undefined);
