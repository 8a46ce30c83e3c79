// The demo runner's timeline as a viewer reads it: runs `tulo_demo --profile`
// into a folder that does not exist yet, loads the timeline it wrote with the
// trace engine of Chrome DevTools' performance panel (the npm package
// @paulirish/trace_engine that scripts/install-deps.sh installs next to this
// file), and checks what the engine makes of it:
//   - the threads, named: the host, "tulo_DOTR", "tulo_DETR", "tulo_DDTR",
//     and the rows of the execute and done queues' waits ("ud.queue.execute
//     #1", ...), which hold those waits only;
//   - no row (thread) with two slices that overlap without nesting: every
//     slice is in the engine's tree of its thread (the engine leaves out a
//     slice that starts inside another and ends after it), and no two cross
//     as the file's times read;
//   - one flow per request, through the host, the execute queue's rows,
//     "tulo_DETR", the done queue's rows and "tulo_DDTR" for a queued request
//     (ud.execute, ud.queue.execute, ud.dsp, ud.queue.done, ud.host_callback)
//     and on the host for a blocking one (ud.execute, ud.dsp,
//     ud.host_callback), every stage carrying the request's ids;
//   - the execute and done queues' lengths as counters, one sample for every
//     change.
//
//   node check_demo_timeline.mjs TULO_DEMO WORK_FOLDER
//
// Exit status 0 when every check holds, 1 otherwise (each failed check is
// printed).
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const kRequests = 120;       // per mode
const kBlockingFirst = 1e9;  // the demo's first blocking request id
const kInFlight = 8;         // the demo's queued requests in flight
// The demo is expected to end well within this; the sanitizer builds are
// the slow ones.
const kDemoSeconds = Number(process.env.TULO_TIMELINE_DEMO_SECONDS || 240);

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}
function finish(summary) {
  if (failures.length === 0) {
    console.log(`demo timeline: ${summary}: ok`);
    process.exit(0);
  }
  for (const f of failures.slice(0, 40)) console.log(`FAILED: ${f}`);
  if (failures.length > 40) console.log(`... and ${failures.length - 40} more`);
  console.log(`demo timeline: ${failures.length} checks failed`);
  process.exit(1);
}
function stop(why) {
  failures.push(why);
  finish('');
}

const [demo, work] = process.argv.slice(2);
if (!demo || !work) stop('usage: node check_demo_timeline.mjs TULO_DEMO WORK_FOLDER');

let Trace;
try {
  Trace = await import('@paulirish/trace_engine');
} catch (e) {
  stop(`the trace engine is not installed next to ${import.meta.url} ` +
       `(scripts/install-deps.sh installs it with npm): ${e.message}`);
}

// ---- the demo run ----

fs.mkdirSync(work, {recursive: true});
const run = fs.mkdtempSync(path.join(work, 'run-'));
// Two levels that do not exist yet: --profile makes them.
const folder = path.join(run, 'new', 'profile');
const demoRun = spawnSync(
    demo, ['--profile', folder, '--requests', String(kRequests), '--mode', 'both'],
    {encoding: 'utf8', timeout: kDemoSeconds * 1000, killSignal: 'SIGKILL',
     env: {...process.env, TULO_PROPERTY_FILE: ''}});
if (demoRun.error?.code === 'ETIMEDOUT' || demoRun.signal === 'SIGKILL') {
  stop(`tulo_demo --profile did not end within ${kDemoSeconds} s (stuck; its output so far:\n` +
       `${demoRun.stdout}${demoRun.stderr})`);
}
if (demoRun.error) stop(`cannot run ${demo}: ${demoRun.error.message}`);
if (demoRun.status !== 0) {
  stop(`tulo_demo --profile exited with ${demoRun.status}:\n${demoRun.stdout}${demoRun.stderr}`);
}
const out = demoRun.stdout;
check(out.includes(`tulo_demo: profile files in ${fs.realpathSync(folder)} (a new folder): `),
      `the demo does not say it made the folder ${folder}:\n${out}`);
const timelineLine = out.split('\n').find(l => l.startsWith('tulo_demo: timeline: '));
if (!timelineLine) stop(`the demo names no timeline file:\n${out}`);
const timelinePath = timelineLine.slice('tulo_demo: timeline: '.length);
check(path.dirname(timelinePath) === fs.realpathSync(folder),
      `the timeline ${timelinePath} is not in ${folder}`);

// ---- the engine's reading ----

// The engine draws in a browser; in node it needs this one browser type.
globalThis.DOMRect ??= class DOMRect {
  constructor(x = 0, y = 0, width = 0, height = 0) {
    Object.assign(this, {x, y, width, height});
  }
};
const file = JSON.parse(fs.readFileSync(timelinePath, 'utf8'));
const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(file.traceEvents);
const parsed = model.parsedTrace();
if (!parsed) stop('the trace engine made nothing of the timeline');
const pid = file.otherData.pid;

// Threads, as the engine lists them with their names.
const threads = Trace.Handlers.Threads.threadsInTrace(parsed.data);
const nameOf = new Map(threads.filter(t => t.pid === pid).map(t => [t.tid, t.name]));
const tidOf = new Map([...nameOf].map(([tid, name]) => [name, tid]));
for (const name of ['tulo_DOTR', 'tulo_DETR', 'tulo_DDTR']) {
  check(tidOf.has(name), `no thread named ${name} (threads: ${JSON.stringify([...nameOf])})`);
}
check(threads.every(t => typeof t.name === 'string' && t.name.length > 0),
      `a thread without a name: ${JSON.stringify(threads.map(t => [t.tid, t.name]))}`);
// The queue whose waits a row draws ('ud.queue.execute' for
// 'ud.queue.execute #2'), or undefined for a thread.
const queueOf = name => /^(ud\.queue\.[a-z]+) #[1-9][0-9]*$/.exec(name ?? '')?.[1];
const host = [...nameOf].find(([, name]) => name && !name.startsWith('tulo_D') && !queueOf(name));
check(host !== undefined && host[1] === 'tulo_demo', `the host thread is not "tulo_demo"`);

// No row has two slices that overlap without nesting. The engine builds a
// tree of each thread's slices and leaves out one that starts inside another
// and ends after it (it would not be drawn); the file's own times are checked
// too, as doubles, as a viewer reads them.
const rows = new Map();
const renderer = parsed.data.Renderer;
let sliceCount = 0;
for (const thread of renderer.processes.get(pid)?.threads.values() ?? []) {
  for (const e of thread.entries) {
    if (e.ph !== 'X') continue;
    ++sliceCount;
    check(renderer.entryToNode.has(e),
          `${e.name} at ${e.ts} on ${nameOf.get(e.tid)} is left out of the engine's tree of ` +
          `the thread: it overlaps another slice without nesting`);
  }
}
for (const e of file.traceEvents) {
  if (e.ph !== 'X') continue;
  if (!rows.has(e.tid)) rows.set(e.tid, []);
  rows.get(e.tid).push(e);
}
let crossings = 0;
for (const [tid, slices] of rows) {
  slices.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const open = [];
  for (const e of slices) {
    while (open.length > 0 && open.at(-1).ts + open.at(-1).dur <= e.ts) open.pop();
    const around = open.at(-1);
    if (around && e.ts + e.dur > around.ts + around.dur && ++crossings <= 5) {
      check(false, `${nameOf.get(tid)}: ${e.name} [${e.ts}, +${e.dur}] crosses ` +
                   `${around.name} [${around.ts}, +${around.dur}]`);
    }
    open.push(e);
  }
  // A queue's rows hold its waits, and its waits are on its rows.
  for (const e of slices) {
    const wait = e.name === 'ud.queue.execute' || e.name === 'ud.queue.done';
    if (wait !== (queueOf(nameOf.get(tid)) === e.name)) {
      check(false, `${e.name} at ${e.ts} is on the row ${nameOf.get(tid)}`);
      break;
    }
  }
}
check(crossings === 0, `${crossings} slices cross another of their row`);
const queueRows = [...nameOf.values()].filter(queueOf);
check(queueRows.includes('ud.queue.execute #1') && queueRows.includes('ud.queue.done #1'),
      `no rows of the queues' waits (threads: ${JSON.stringify([...nameOf.values()])})`);

// Every stage of a request carries its ids.
const kNoRequest = new Set(['ud.open', 'ud.dsp.open', 'ud.close']);
let stages = 0;
for (const e of parsed.traceEvents) {
  if (e.ph !== 'X' || !e.name.startsWith('ud.') || kNoRequest.has(e.name)) continue;
  ++stages;
  const args = e.args ?? {};
  check(Number.isInteger(args.requestId) && args.subTaskId === 1 && args.modelId === 1,
        `stage ${e.name} at ${e.ts} lacks the request's ids: ${JSON.stringify(args)}`);
}

// One flow per request, through the threads its mode takes it.
// Where a stage is: its thread, or for a wait the queue whose row it is on.
const whereOf = tid => queueOf(nameOf.get(tid)) ?? nameOf.get(tid);
const hostName = host?.[1];
const kQueued = [['ud.execute', hostName], ['ud.queue.execute', 'ud.queue.execute'],
                 ['ud.dsp', 'tulo_DETR'], ['ud.queue.done', 'ud.queue.done'],
                 ['ud.host_callback', 'tulo_DDTR']];
const kBlocking = [['ud.execute', hostName], ['ud.dsp', hostName], ['ud.host_callback', hostName]];
const flows = parsed.data.Flows.flows;
check(flows.length === 2 * kRequests,
      `${flows.length} flows for ${2 * kRequests} requests`);
const seen = new Set();
for (const flow of flows) {
  const events = [...flow].sort((a, b) => a.ts - b.ts);
  const id = events[0].args?.requestId;
  const where = `flow of request ${id}`;
  check(!seen.has(id), `${where}: a second flow of the request`);
  seen.add(id);
  check(events.every(e => e.args?.requestId === id),
        `${where}: stages of other requests: ${events.map(e => e.args?.requestId)}`);
  const want = id >= kBlockingFirst ? kBlocking : kQueued;
  const got = events.map(e => [e.name, whereOf(e.tid)]);
  check(JSON.stringify(got) === JSON.stringify(want),
        `${where}: passes through ${JSON.stringify(got.map(([n, t]) => `${n}@${t}`))}`);
}
for (let i = 0; i < kRequests; ++i) {
  check(seen.has(1 + i), `no flow for queued request ${1 + i}`);
  check(seen.has(kBlockingFirst + i), `no flow for blocking request ${kBlockingFirst + i}`);
}

// The queues' lengths: a sample for every change (each queued request joins
// and leaves each queue once), so consecutive samples differ by one.
for (const name of ['ud.queue.execute.depth', 'ud.queue.done.depth']) {
  const samples = parsed.traceEvents.filter(e => e.ph === 'C' && e.name === name)
                      .sort((a, b) => a.ts - b.ts)
                      .map(e => e.args.value);
  if (!check(samples.length === 2 * kRequests,
             `${name}: ${samples.length} samples for ${kRequests} queued requests`)) {
    continue;
  }
  check(samples[0] === 1 && samples.at(-1) === 0,
        `${name}: starts at ${samples[0]} and ends at ${samples.at(-1)}`);
  check(samples.every(v => v >= 0 && v <= kInFlight), `${name}: a length outside 0..${kInFlight}`);
  const jumps = samples.slice(1).filter((v, i) => Math.abs(v - samples[i]) !== 1).length;
  check(jumps === 0, `${name}: ${jumps} samples do not differ by one from the one before`);
}

if (failures.length === 0) fs.rmSync(run, {recursive: true, force: true});
else console.log(`the run's files are kept in ${run}`);
finish(`${threads.length} named threads (${queueRows.length} of them rows of the queues' ` +
       `waits), ${sliceCount} slices that nest on their rows, ${flows.length} flows for ` +
       `${2 * kRequests} requests, ${stages} stages with their request's ids, queue counters`);
