import { mark } from './dep.js';
mark('good');
