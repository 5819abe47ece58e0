// One static page, rendered in the web view only.
export const ssr = false;
export const prerender = true;
export const trailingSlash = 'always';
