import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { ui } from './lib/i18n.svelte';

document.documentElement.lang = ui.lang === 'zh' ? 'zh-CN' : 'en';
mount(App, { target: document.getElementById('app')! });
