// Drives `navri serve` with the official OpenAI SDK, as any client of the
// chat-completions protocol would, and prints what it saw as one JSON line.
//   node openai_client.mjs <scenario> <base url> [token]
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.NAVRI_PEERS_DIR}/node_modules/`);
const { default: OpenAI } = require('openai');

const [scenario, baseURL, token] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: token || 'none', maxRetries: 0, timeout: 30000 });
const ask = (content) => ({ model: 'navri', messages: [{ role: 'user', content }] });

async function streamed(content, options = {}) {
  const stream = await client.chat.completions.create(
    { ...ask(content), stream: true, stream_options: { include_usage: true } }, options);
  const seen = { content: '', reasoning: '', chunks: 0, finish: null, usage: null };
  for await (const chunk of stream) {
    seen.chunks++;
    if (chunk.usage) seen.usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    seen.content += choice.delta.content ?? '';
    seen.reasoning += choice.delta.reasoning_content ?? '';
    if (choice.finish_reason) seen.finish = choice.finish_reason;
  }
  return seen;
}

const scenarios = {
  async blocking() {
    const r = await client.chat.completions.create(ask('hello'));
    return { content: r.choices[0].message.content, model: r.model, object: r.object, usage: r.usage };
  },
  async stream() {
    return streamed('hello');
  },
  async session() {
    const first = await client.chat.completions.create(ask('first question')).withResponse();
    const id = first.response.headers.get('x-session-id');
    const second = await client.chat.completions.create(ask('second question'), { headers: { 'X-Session-ID': id } });
    return { id, first: first.data.choices[0].message.content, second: second.choices[0].message.content };
  },
  async token() {
    try {
      await client.chat.completions.create(ask('hello'));
      return { status: 200 };
    } catch (e) {
      return { status: e.status, error: e.constructor.name, code: e.code ?? null };
    }
  },
  async models() {
    const page = await client.models.list();
    return { ids: page.data.map((m) => m.id) };
  },
  async tools() {
    try {
      await client.chat.completions.create({
        ...ask('hello'),
        tools: [{ type: 'function', function: { name: 'f', parameters: { type: 'object' } } }],
      });
      return { status: 200 };
    } catch (e) {
      return { status: e.status, error: e.constructor.name, message: e.error?.message ?? e.message };
    }
  },
  async abort() {
    const controller = new AbortController();
    const stream = await client.chat.completions.create(
      { ...ask('wait for me'), stream: true }, { signal: controller.signal });
    let chunks = 0;
    try {
      for await (const chunk of stream) {
        chunks++;
        // The model's first delta: its call is under way, so the abort must reach it.
        const delta = chunk.choices[0]?.delta;
        if (delta?.reasoning_content || delta?.content) controller.abort();
      }
    } catch (e) {
      if (e.constructor.name !== 'APIUserAbortError') throw e;
    }
    // Depending on where the abort lands the loop throws or just ends.
    return { aborted: controller.signal.aborted, chunks };
  },
};

const run = scenarios[scenario];
if (!run) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
console.log(JSON.stringify(await run()));
