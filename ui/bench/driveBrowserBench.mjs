// Opens the benchmark build's page in Chromium (browser mode) with "#bench"; the page measures
// itself and the backend prints the figures.
import { chromium } from 'playwright-core';

const url = process.argv[2];
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
await page.goto(url.replace(/#.*$/, '') + (process.argv[3] ? '&chunk=' + process.argv[3] : '') + '#bench');
// The backend exits once the page reports it is done: wait until its server is gone.
const until = Date.now() + 300000;
while (Date.now() < until) {
  try {
    await fetch(url);
  } catch {
    break;
  }
  await new Promise((r) => setTimeout(r, 500));
}
await browser.close();
