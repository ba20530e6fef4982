// brisel serve: a local HTTP server that speaks the chat-completions tool-calling API over the
// library's exports. HTTP itself is cpp-httplib's; this file wires routes, the API key, the
// request queue and the engine session together.

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brisel.h"
#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "cli/serve/chat_request.h"
#include "cli/serve/chat_response.h"
#include "cli/serve/request_queue.h"
#include "cli/serve/serve_session.h"
#include "json/json_syntax.h"
#include "model/tarn_container.h"
#include "model_writer/synthetic_model.h"

namespace brisel {
namespace {

constexpr const char* kServeUsage =
    "usage: brisel serve [--model FILE] [--host ADDRESS] [--port N] [--api-key KEY] [--queue N]\n"
    "  Serves the chat-completions API (POST /v1/chat/completions, GET /v1/models,\n"
    "  GET /health) on the library: one request at a time, in arrival order.\n"
    "  --model FILE    a .tarn model (default: the trained default model); \"demo\" is the\n"
    "                  built-in demo model with random weights\n"
    "  --host ADDRESS  the address to listen on (default 127.0.0.1: this machine only)\n"
    "  --port N        the port (default 8080; 0 picks a free one)\n"
    "  --api-key KEY   every request must carry \"Authorization: Bearer KEY\"\n"
    "  --queue N       requests that may wait while one runs (default 8); more get 503\n";

#ifndef BRISEL_DEFAULT_MODEL
#define BRISEL_DEFAULT_MODEL ""
#endif

constexpr size_t kBodyLimit = 1 << 20;
constexpr uint64_t kDemoSeed = 20261214;

struct ServeOptions {
  std::string model_path, host = "127.0.0.1", api_key;
  int port = 8080;
  size_t queue = 8;
};

// Whole decimal numbers in [low, high] only.
bool read_number(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.size() > 9) return false;
  out = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return out >= low && out <= high;
}

// 0 when the options are usable, else the exit code.
int parse_options(const std::vector<std::string>& args, ServeOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kServeUsage, stdout);
      return -1;
    } else if (a == "--model" && has_value) {
      o.model_path = args[++i];
    } else if (a == "--host" && has_value) {
      o.host = args[++i];
    } else if (a == "--port" && has_value && read_number(args[i + 1], 0, 65535, n)) {
      o.port = static_cast<int>(n);
      ++i;
    } else if (a == "--api-key" && has_value && !args[i + 1].empty()) {
      o.api_key = args[++i];
    } else if (a == "--queue" && has_value && read_number(args[i + 1], 0, 1024, n)) {
      o.queue = static_cast<size_t>(n);
      ++i;
    } else {
      std::fputs(kServeUsage, stderr);
      return 2;
    }
  }
  return 0;
}

bool load_model(std::string& path, std::vector<uint8_t>& image) {
  if (path.empty()) path = BRISEL_DEFAULT_MODEL;
  if (path.empty()) {
    std::fputs("brisel: this build has no default model; pass --model FILE or --model demo\n",
               stderr);
    return false;
  }
  if (path == "demo") {
    std::string error;
    std::optional<std::vector<uint8_t>> demo =
        generate_model(*named_spec("demo"), kDemoSeed, &error);
    if (!demo) {
      std::fprintf(stderr, "brisel: cannot build the demo model: %s\n", error.c_str());
      return false;
    }
    image = std::move(*demo);
  } else if (!read_file_or_report(path, image)) {
    return false;
  }
  if (brisel_load(image.data(), image.size()) != 0) {
    std::fprintf(stderr, "brisel: %s: %s\n", path.c_str(), brisel_last_error());
    return false;
  }
  return true;
}

// The model's vocabulary, for counting prompt tokens; none when the image has no usable one.
std::optional<Tokenizer> image_tokenizer(const std::vector<uint8_t>& image) {
  std::optional<ParsedImage> parsed = parse_image(image.data(), image.size(), nullptr);
  if (!parsed) return std::nullopt;
  const ModelConfig& c = parsed->config;
  const uint32_t expected = c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows;
  for (const TensorView& v : parsed->views) {
    if (v.kind == TensorKind::Blob) return Tokenizer::load(v.data, v.size, expected);
  }
  return std::nullopt;
}

// Compares in time that depends on the length of `given` only, never on where it differs
// from `key` (which is not empty).
bool same_key(const std::string& given, const std::string& key) {
  unsigned diff = given.size() != key.size() ? 1u : 0u;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(key[i % key.size()]);
  }
  return diff == 0;
}

void send_error(httplib::Response& res, const ApiError& error) {
  res.status = error.status;
  res.set_content(error_json(error), "application/json");
}

ApiError status_error(int status) {
  ApiError e;
  e.status = status;
  switch (status) {
    case 404:
      e.message = "no such endpoint";
      e.type = "not_found_error";
      e.code = "not_found";
      break;
    case 413:
      // cpp-httplib caps form-encoded bodies (curl -d without a Content-Type) at 8 KiB.
      e.message = "the request body is too large: at most " + std::to_string(kBodyLimit) +
                  " bytes of Content-Type application/json";
      e.code = "request_too_large";
      break;
    default:
      e.message = "HTTP status " + std::to_string(status);
      if (status >= 500) e.type = "server_error";
      break;
  }
  return e;
}

class Server {
 public:
  Server(ServeOptions options, std::string model_id, std::optional<Tokenizer> tokenizer)
      : options_(std::move(options)),
        model_id_(std::move(model_id)),
        queue_(options_.queue),
        session_(std::move(tokenizer)) {
    std::random_device seed;
    id_base_ = (static_cast<uint64_t>(seed()) << 32) ^ seed();
  }

  int run() {
    // Enough connection threads that a full queue is reached (and answered with 503) before
    // connections wait inside the HTTP library; cpp-httplib takes ownership of the pool.
    const size_t threads = options_.queue + 4;
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_.set_payload_max_length(kBodyLimit);
    // Headers and body go out in separate writes; without this a client's delayed ACK holds
    // every small answer back by about 40 ms.
    http_.set_tcp_nodelay(true);
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return authorised(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) send_error(res, status_error(res.status));
    });
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                   std::exception_ptr) { send_error(res, status_error(500)); });
    http_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    http_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(models_json(), "application/json");
    });
    http_.Post("/v1/chat/completions",
               [this](const httplib::Request& req, httplib::Response& res) { complete(req, res); });
    int port = options_.port;
    if (port == 0) {
      port = http_.bind_to_any_port(options_.host);
    } else if (!http_.bind_to_port(options_.host, port)) {
      port = -1;
    }
    if (port < 0) {
      std::fprintf(stderr, "brisel: cannot listen on %s port %d\n", options_.host.c_str(),
                   options_.port);
      return 1;
    }
    // Scripts read the port from this line.
    std::printf("brisel serve: %s on http://%s:%d\n", model_id_.c_str(), options_.host.c_str(),
                port);
    std::fflush(stdout);
    return http_.listen_after_bind() ? 0 : 1;
  }

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) const {
    if (options_.api_key.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() > kBearer.size() && header.compare(0, kBearer.size(), kBearer) == 0 &&
        same_key(header.substr(kBearer.size()), options_.api_key)) {
      return true;
    }
    ApiError e;
    e.status = 401;
    e.type = "authentication_error";
    e.code = "invalid_api_key";
    e.message = "a valid API key is required: send \"Authorization: Bearer KEY\"";
    send_error(res, e);
    return false;
  }

  std::string models_json() const {
    return "{\"object\":\"list\",\"data\":[{\"id\":" + json_string_literal(model_id_) +
           ",\"object\":\"model\",\"created\":" + std::to_string(started_) +
           ",\"owned_by\":\"brisel\"}]}";
  }

  void complete(const httplib::Request& req, httplib::Response& res) {
    ChatRequest request;
    ApiError error;
    if (!parse_chat_request(req.body, request, error)) return send_error(res, error);
    ServedTurn outcome;
    bool ran = false;
    const bool admitted = queue_.run([&] {
      // The engine thread must not end on an exception (only allocation can throw here); the
      // session then no longer knows what the engine holds and starts over next time.
      try {
        ran = session_.run(request, outcome, error);
      } catch (const std::exception&) {
        session_.forget();
        error = status_error(500);
        ran = false;
      }
    });
    if (!admitted) {
      error.status = 503;
      error.type = "server_error";
      error.code = "queue_full";
      error.message = "the server is busy: too many requests are waiting";
      res.set_header("Retry-After", "1");
      return send_error(res, error);
    }
    if (!ran) return send_error(res, error);
    char id[32];
    std::snprintf(id, sizeof id, "chatcmpl-%016llx",
                  static_cast<unsigned long long>(id_base_ + next_id_++));
    const ResponseInfo info{id, static_cast<int64_t>(std::time(nullptr)), model_id_};
    if (!request.stream) {
      res.set_content(completion_json(info, request, outcome), "application/json");
      return;
    }
    // The turn is complete and held before the first byte goes out, so a client that leaves
    // mid-stream cannot leave the engine half-way through a turn.
    auto events =
        std::make_shared<std::vector<std::string>>(completion_events(info, request, outcome));
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [events, next = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (next == events->size()) {
            sink.done();
            return true;
          }
          const std::string& e = (*events)[next++];
          return sink.write(e.data(), e.size());
        });
  }

  const ServeOptions options_;
  const std::string model_id_;
  const int64_t started_ = static_cast<int64_t>(std::time(nullptr));
  RequestQueue queue_;
  ServeSession session_;  // used only on the queue's engine thread
  uint64_t id_base_ = 0;
  std::atomic<uint64_t> next_id_{0};
  httplib::Server http_;
};

}  // namespace

int run_serve(const std::vector<std::string>& args) {
  ServeOptions options;
  if (const int code = parse_options(args, options); code != 0) return code < 0 ? 0 : code;
  std::vector<uint8_t> image;
  if (!load_model(options.model_path, image)) return 1;
  const std::string model_id = options.model_path == "demo"
                                   ? "demo"
                                   : std::filesystem::path(options.model_path).stem().string();
  std::optional<Tokenizer> tokenizer = image_tokenizer(image);
  image = std::vector<uint8_t>();  // the library keeps its own copy
  Server server(std::move(options), model_id, std::move(tokenizer));
  return server.run();
}

}  // namespace brisel
