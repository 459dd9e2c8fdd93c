// The development server's control API, as the console uses it: the login cookie rides along
// with every request, and bodies are JSON (the server refuses anything else).
let serial = 0;
const unique = (prefix) => `${prefix}-${Date.now().toString(36)}-${(++serial).toString(36)}`;

export class ApiError extends Error {}

async function request(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: body === undefined ? {} : {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: 'same-origin',
  });
  if (response.status === 401) {
    window.location.assign('/console/login');
    throw new ApiError('not logged in');
  }
  const answer = await response.json().catch(() => ({error: `${response.status} ${response.statusText}`}));
  if (!response.ok) throw new ApiError(answer.error || `${response.status} ${response.statusText}`);
  return answer;
}

export const agents = () => request('GET', '/control/agents');

// Recorded messages of one agent and type after the first `skip`, waiting up to `timeout`
// seconds for at least `count` of them.
export function messages(agent, type, {skip = 0, count = 0, timeout = 0} = {}) {
  const query = new URLSearchParams({agent, type, skip, count, timeout});
  return request('GET', `/control/messages?${query}`);
}

// Sends a message; with `wait` ("call_id" or "request_id") answers the agent's reply.
// `forget` keeps the reply out of the server's memory (terminal polls, file pieces).
export async function send(agent, message, {wait, timeout = 60, forget = false} = {}) {
  const body = {message, timeout, forget};
  if (wait) body.wait = wait;
  const answer = await request('POST', `/control/agents/${encodeURIComponent(agent)}/send`, body);
  return wait ? answer.reply : answer;
}

// Calls an agent function and answers its result; an error result throws.
export async function call(agent, fn, args, options = {}) {
  const reply = await send(agent, {type: 'call', function: fn, args, call_id: unique('console')}, {wait: 'call_id', ...options});
  const result = reply.result;
  if (result && typeof result === 'object' && !Array.isArray(result) && typeof result.error === 'string' &&
      result.success !== true) throw new ApiError(result.error);
  return result;
}

// Runs an agent resource command and answers its result object; a failure throws.
export async function command(agent, commandId, parameters = {}, options = {}) {
  const message = {type: 'execute_resource_command', connector_type: 'agent', resource_id: agent,
                   command_id: commandId, parameters, request_id: unique('console')};
  const reply = await send(agent, message, {wait: 'request_id', timeout: 120, ...options});
  if (reply.error) throw new ApiError(reply.error);
  if (reply.result && reply.result.status === 'error') throw new ApiError(reply.result.message || 'command failed');
  return reply.result;
}

export const newId = unique;
