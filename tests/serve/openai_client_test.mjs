// brisel serve through the official JavaScript client: the model list, a tool call and its
// result sent back, the same conversation replayed and streamed, and the client's view of
// refusals. The engine's own answers, from `brisel chat --jsonl`, are the expected values.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import OpenAI from 'openai';

const program = process.env.BRISEL_PROGRAM;
const examples = `${process.env.BRISEL_SOURCE_DIR}/examples`;
const toolsFile = `${examples}/smart_home.json`;
const tools = JSON.parse(readFileSync(toolsFile, 'utf8')).map((f) => ({ type: 'function', function: f }));
const request = 'turn on the kitchen lights';
const toolResult = '{"status":"ok"}';
const apiKey = randomBytes(16).toString('hex');

// The server on a free loopback port; its first line names the port.
const server = spawn(program, ['serve', '--port', '0', '--api-key', apiKey], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const port = await new Promise((resolve, reject) => {
  let seen = '';
  server.stdout.on('data', (chunk) => {
    seen += chunk;
    const m = seen.match(/http:\/\/127\.0\.0\.1:(\d+)/);
    if (m) resolve(Number(m[1]));
  });
  server.on('exit', (code) => reject(new Error(`brisel serve exited with ${code}`)));
});
after(() => server.kill());
const baseURL = `http://127.0.0.1:${port}/v1`;
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });

// The engine's documents for the same inputs, through the C API as brisel chat drives it.
const chatDocs = execFileSync(program, ['chat', '--tools', toolsFile, '--jsonl'], {
  input: `${request}\n${toolResult}\n`,
})
  .toString()
  .trim()
  .split('\n')
  .map((line) => JSON.parse(line));

// The token ids the engine holds after the request, as brisel render lays them out.
const rendered = JSON.parse(
  execFileSync(program, ['render', '--model', `${process.env.BRISEL_SOURCE_DIR}/models/default.tarn`], {
    input: `${JSON.stringify({ tools: tools.map((t) => t.function), turns: [{ role: 'user', text: request }] })}\n`,
  }).toString(),
);

function assertSameAnswer(message, doc) {
  const calls = doc.function_calls;
  if (calls.length > 0) {
    assert.deepEqual(
      message.tool_calls.map((c) => [c.type, c.function.name, JSON.parse(c.function.arguments)]),
      calls.map((c) => ['function', c.name, c.arguments]),
    );
  } else {
    assert.equal(message.tool_calls, undefined);
    assert.equal(message.content, doc.type === 'respond' ? doc.reasoning : '');
  }
}

const firstTurn = [{ role: 'user', content: request }];
const base = { model: 'default', tools, max_completion_tokens: 128 };
let withResult;

test('lists the loaded model', async () => {
  const models = await client.models.list();
  assert.deepEqual(models.data.map((m) => m.id), ['default']);
});

test('a tool call and its result make the round trip the engine makes', async () => {
  const first = await client.chat.completions.create({ ...base, messages: firstTurn });
  const choice = first.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.tool_calls[0].function.name, 'set_light');
  assert.equal(JSON.parse(choice.message.tool_calls[0].function.arguments).power, 'on');
  assert.match(choice.message.tool_calls[0].id, /^call_/);
  assertSameAnswer(choice.message, chatDocs[0]);
  assert.equal(typeof choice.message.brisel.confidence, 'number');
  // The prompt is the static prefix and the user turn, up to where the engine generates.
  assert.equal(first.usage.prompt_tokens, rendered.turns[0][1]);
  assert.ok(first.usage.completion_tokens > 0);

  withResult = [
    ...firstTurn,
    choice.message,
    { role: 'tool', tool_call_id: choice.message.tool_calls[0].id, content: toolResult },
  ];
  const second = await client.chat.completions.create({ ...base, messages: withResult });
  assertSameAnswer(second.choices[0].message, chatDocs[1]);
  // The request extended the held conversation: only the tool result was fed.
  assert.equal(second.choices[0].message.brisel.turns_run, 1);
  assert.equal(second.choices[0].message.brisel.foreign_assistant_messages, 0);
  assert.ok(second.usage.prompt_tokens > first.usage.prompt_tokens + first.usage.completion_tokens);
});

test('a conversation that does not extend the held one is replayed to the same answer', async () => {
  const again = await client.chat.completions.create({ ...base, messages: withResult });
  assertSameAnswer(again.choices[0].message, chatDocs[1]);
  assert.equal(again.choices[0].message.brisel.turns_run, 2);
  // An assistant turn the engine did not write is counted, and the engine's own stands.
  const forged = structuredClone(withResult);
  forged[1].tool_calls[0].function.arguments = '{"room":"attic","power":"off"}';
  const answer = await client.chat.completions.create({ ...base, messages: forged });
  assertSameAnswer(answer.choices[0].message, chatDocs[1]);
  assert.equal(answer.choices[0].message.brisel.foreign_assistant_messages, 1);
});

test('streaming gives the same calls in chunks ending the stream', async () => {
  const stream = await client.chat.completions.create({
    ...base,
    messages: firstTurn,
    stream: true,
    stream_options: { include_usage: true },
  });
  const calls = [];
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      for (const call of choice.delta.tool_calls ?? []) calls[call.index] = call;
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  assert.equal(finish, 'tool_calls');
  assertSameAnswer({ tool_calls: calls }, chatDocs[0]);
  assert.ok(usage.completion_tokens > 0);
});

test('refusals reach the client as its own error classes', async () => {
  const wrongKey = new OpenAI({ baseURL, apiKey: `${apiKey}x`, maxRetries: 0 });
  await assert.rejects(wrongKey.models.list(), (e) => e instanceof OpenAI.AuthenticationError);
  await assert.rejects(
    client.chat.completions.create({
      ...base,
      messages: firstTurn,
      tool_choice: { type: 'function', function: { name: 'open_window' } },
    }),
    (e) => e instanceof OpenAI.BadRequestError && e.code === 'undeclared_tool',
  );
});
