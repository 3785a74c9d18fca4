#!/usr/bin/env node
// A stand-in for WebKitWebDriver in the harness's own tests
// (webdriver_limits.test.mjs). It listens on --port=N and answers as
// ORVANE_FAKE_DRIVER says:
//   silent      nothing at all: a driver that no longer answers
//   no-browser  its status, but no session: a browser that never comes up,
//               and outlives the driver with the driver's output pipes
//   stuck-page  a session and its window, and nothing more: a page busy in a loop
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';

const port = Number(process.argv.find((a) => a.startsWith('--port=')).slice('--port='.length));
const mode = process.env.ORVANE_FAKE_DRIVER;
const answer = (res, value) =>
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ value }));

createServer((req, res) => {
  req.resume();
  if (mode === 'silent') return;
  if (req.url === '/status') return answer(res, { ready: true, message: 'fake' });
  if (mode === 'no-browser') {
    // Past the limits the test checks, and gone soon after.
    if (req.url === '/session') spawn(process.execPath, ['-e', 'setTimeout(() => {}, 40000)'], { stdio: 'inherit' });
    return;
  }
  if (req.method === 'POST' && req.url === '/session') return answer(res, { sessionId: 'fake', capabilities: {} });
  if (req.method === 'GET' && req.url === '/session/fake/window') return answer(res, 'window-1');
  if (req.method === 'DELETE') return answer(res, null);
}).listen(port, '127.0.0.1');
