import { startBootDiagnostics } from './api/bootDiagnostics';
import { createApp } from 'vue';
import ElementPlus from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import 'element-plus/dist/index.css';
import App from './App.vue';
import { getTransport } from './api';

startBootDiagnostics();
// Open the backend channel while the page mounts rather than on the first call.
getTransport();
createApp(App).use(ElementPlus, { locale: zhCn }).mount('#app');
