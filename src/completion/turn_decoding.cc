/*
 * Runs one turn on a conversation: it feeds the input tokens, lets a three-way probe (where the
 * model has thresholds for it) choose between calls, an empty list and an answer, and then
 * generates until an end token, the budget or the context limit. Each round either settles a whole
 * argument value by lookahead or picks one token from the current logits and runs it through the
 * model, which yields the logits for the next pick. Inside a call list a CallDecoder rules on the
 * candidates and must advance exactly with the tokens placed. History, position and cache have to
 * agree, so lookaheads undo their side runs before anything is placed.
 */
#include "completion/turn_decoding.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <new>
#include <span>

#include "completion/copy_guide.h"
#include "completion/id_order.h"
#include "completion/repetition.h"
#include "conversation/conversation.h"
#include "inference/forward.h"
#include "json/json_syntax.h"
#include "model/model.h"
#include "probes/embedding.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

// These ids are compared directly with chosen tokens, so they hold only for a vocabulary that
// keeps its markers at these places.
constexpr int32_t kTurnEnd = 5;
constexpr int32_t kReasoningStart = 6;
constexpr int32_t kReasoningEnd = 7;
constexpr int32_t kCallsStart = 10;
constexpr int32_t kCallsEnd = 11;

constexpr double kExaminedMass = 0.99;
constexpr int kFurtherTests = 24;
constexpr size_t kMaxEnumOptions = 16;
constexpr size_t kMaxOptionTokens = 20;
constexpr size_t kBranchTokens = 24;
constexpr size_t kBranchCandidates = 4;
constexpr size_t kGreedyTests = 64;  // bound on ids tested for one greedy lookahead token

// Softmax over the scored entries of a logits vector, in double precision.
struct Softmax {
  double max = 0.0;
  double sum = 0.0;
  // Subtracting the largest logit keeps each exponential at most 1, so large logits do not
  // overflow. With no scored entry the sum stays 0 and p() answers 0.
  explicit Softmax(const std::vector<float>& logits) {
    max = -INFINITY;
    for (float l : logits) {
      if (scored(l)) max = std::max(max, double{l});
    }
    for (float l : logits) {
      if (scored(l)) sum += std::exp(double{l} - max);
    }
  }
  double p(float logit) const {
    return scored(logit) && sum > 0.0 ? std::exp(double{logit} - max) / sum : 0.0;
  }
};

// A text that encodes to several tokens, or to none, gives -1, which callers must treat as "no
// such token".
int32_t single_token(const Tokenizer& tokenizer, std::string_view text) {
  const std::vector<int32_t> ids = tokenizer.encode(text, false);
  return ids.size() == 1 ? ids[0] : -1;
}

// "New-York", "new_york" and "NEW YORK" all become "newyork", so an option is found however the
// user separated its parts.
std::string squash(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == ' ' || ch == '-' || ch == '_') continue;
    out += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  }
  return out;
}

bool is_alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Lower case with every run of other bytes turned into one space, padded with spaces.
std::string word_text(std::string_view text) {
  // "To: NY, 10014!" becomes " to ny 10014 ". The padding lets a search for " ny " find whole
  // words at either end too. Bytes outside ASCII count as separators.
  std::string out = " ";
  for (char ch : text) {
    if (is_alnum(ch)) {
      out += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    } else if (out.back() != ' ') {
      out += ' ';
    }
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

// Adds the time of one generation step to a region's total when the step ends.
struct StepClock {
  double& seconds;
  int32_t& steps;
  uint64_t start;
  // Working in the destructor counts the step that leaves the loop by `break` as well.
  ~StepClock() {
    seconds += static_cast<double>(monotonic_ns() - start) * 1e-9;
    ++steps;
  }
};

class Turn {
 public:
  // The conversation must already hold its forward pass and cache, and its grounding text should
  // be up to date, since the copy guide is built from it here. A negative budget becomes 0.
  Turn(Model& model, Conversation& c, int32_t budget, bool is_tool_result,
       std::vector<std::string> triggered, size_t kept_front)
      : model_(model),
        c_(c),
        tokenizer_(model.tokenizer()),
        forward_(*c_.forward),
        cache_(*c_.cache),
        limit_(static_cast<int32_t>(model.config().max_positions)),
        budget_(std::max(budget, 0)),
        is_tool_result_(is_tool_result),
        triggered_(std::move(triggered)),
        kept_front_(kept_front),
        copy_guide_(c.grounding_text),
        control_ids_(model.tokenizer().control_ids()) {}

  TurnOutcome run(std::vector<int32_t> tokens);

 private:
  struct Choice {
    int32_t token = kTurnEnd;
    double p = 1.0;
  };
  // What a lookahead has to put back. The history is restored by cutting it to its old length, so
  // a lookahead may append but must not alter earlier entries.
  struct Saved {
    int32_t position = 0;
    size_t history = 0;
    KvCache::Snapshot recurrent;
  };

  void prefill(std::vector<int32_t>& tokens);
  void decide(const std::vector<int32_t>& tokens);
  void place_empty_call();
  Choice choose();
  Choice choose_in_calls(double fixed_p, bool use_fixed_p);
  Choice guided_word(const Choice& best);
  bool test(int32_t id, CallDecoder& copy);
  void exclude_repeats();
  void exclude_controls();
  struct CopyPick {
    int32_t id = -1;
    double share = 1.0;  // its probability over that of every copying piece found
  };
  CopyPick copy_alternative(const std::vector<float>& logits, int32_t best, const CallDecoder& from,
                            CallDecoder& out);
  bool enumeration_shortcut();
  bool branch_shortcut();
  void place(const Choice& choice, bool& stop);
  void advance(int32_t token, LogitsRequest request);
  void place_content(const std::vector<int32_t>& tokens, const std::vector<double>& probs,
                     const CallDecoder& decoder);
  LogitsRequest next_request(bool stop);
  Saved save() const;
  void restore(const Saved& saved);
  void run_side(int32_t token, int32_t position, std::vector<float>& logits);
  int32_t steps_left() const { return budget_ - steps_; }

  Model& model_;
  Conversation& c_;
  const Tokenizer& tokenizer_;
  Forward& forward_;
  KvCache& cache_;
  const int32_t limit_;
  int32_t budget_;
  const bool is_tool_result_;
  std::vector<std::string> triggered_;
  const size_t kept_front_;
  const CopyGuide copy_guide_;
  const std::vector<int32_t> control_ids_;  // layout markers, bos and eos
  std::string word_;                        // the word of the reasoning or answer being written

  TurnOutcome out_;
  // The logits for the next token are in logits_. Markers and repeats are excluded in the copy
  // work_, so that probabilities still come from the full set, and lookahead passes write to
  // side_logits_ so that logits_ survives them.
  std::vector<float> logits_, work_, side_logits_;
  IdOrder order_;
  std::array<int8_t, 256> first_byte_ok_{};  // per byte: -1 untested, 0 refused, 1 accepted
  std::vector<int32_t> request_ids_;
  int32_t steps_ = 0;
  int32_t last_token_ = -1;
  bool in_calls_ = false, in_reasoning_ = false, calls_closed_ = false;
  CallDecoder decoder_;
  int32_t newline_id_ = -1, close_bracket_id_ = -1;
  std::vector<int32_t> empty_list_;  // the tokens of "[]"
  // Counts how many tokens of "[]" have been placed when the turn was decided to be an empty list;
  // until all are, the next one is forced.
  size_t empty_placed_ = 0;
};

TurnOutcome Turn::run(std::vector<int32_t> tokens) {
  newline_id_ = single_token(tokenizer_, "\n");
  close_bracket_id_ = single_token(tokenizer_, "]");
  empty_list_ = tokenizer_.encode("[]", false);

  const uint64_t t0 = monotonic_ns();
  prefill(tokens);
  const uint64_t decision_start = monotonic_ns();
  decide(tokens);
  out_.decision_seconds = static_cast<double>(monotonic_ns() - decision_start) * 1e-9;
  // The input joins the history only after decide(), whose side run appends these tokens to the
  // history itself and would otherwise see them twice.
  c_.history_tokens.insert(c_.history_tokens.end(), tokens.begin(), tokens.end());
  c_.position += static_cast<int32_t>(tokens.size());
  out_.input_count = static_cast<int32_t>(tokens.size());
  out_.prefill_seconds = static_cast<double>(monotonic_ns() - t0) * 1e-9;

  if (c_.compiled_tools.empty()) {
    place_empty_call();
    // The outcome is moved out here and at the end of the loop, so a Turn can be run only once.
    return std::move(out_);
  }

  const uint64_t t2 = monotonic_ns();
  // Steps and generated tokens are bounded separately because a lookahead is one step but may
  // place many tokens.
  while (steps_ < budget_ && out_.generated < budget_ && c_.position < limit_) {
    const uint64_t step_start = monotonic_ns();
    const bool calls_step = in_calls_ && !calls_closed_;
    // Lookaheads apply only within a call's arguments, and not while the tokens of a decided empty
    // list are still being forced.
    if (in_calls_ && !calls_closed_ && decoder_.phase() == DecoderPhase::Arguments &&
        !(out_.decision == TurnDecision::Empty && empty_placed_ < empty_list_.size()) &&
        (enumeration_shortcut() || branch_shortcut())) {
      out_.lookahead_seconds += static_cast<double>(monotonic_ns() - step_start) * 1e-9;
      ++out_.lookaheads;
      ++steps_;
      continue;
    }
    StepClock clock{calls_step ? out_.call_step_seconds : out_.free_step_seconds,
                    calls_step ? out_.call_steps : out_.free_steps, step_start};
    const Choice choice = choose();
    bool stop = false;
    place(choice, stop);
    if (stop) break;
    ++steps_;
  }
  out_.decode_seconds = static_cast<double>(monotonic_ns() - t2) * 1e-9;
  // The list was opened but its end marker never came, whether the budget, the context or an early
  // end token stopped the turn.
  out_.truncated = in_calls_ && !calls_closed_;
  out_.triggered = triggered_;
  if (in_calls_ || calls_closed_) out_.decoder = std::move(decoder_);
  return std::move(out_);
}

void Turn::prefill(std::vector<int32_t>& tokens) {
  // The turn stays whole while it fits beside the prefix and the tools block; the room left
  // for generation shrinks instead.
  const int64_t room = int64_t{limit_} - c_.prefix_length - c_.tools_block_length;
  // One position is held back for generation. With room for 100 and 120 tokens with no kept front,
  // 99 are kept, the first 21 are dropped, and the budget becomes at most 1.
  const int64_t keep = std::max<int64_t>(1, room - 1);
  const size_t front = std::min(kept_front_, tokens.size());
  int64_t rest = static_cast<int64_t>(tokens.size() - front);
  if (rest > keep) {
    // The tokens dropped are the oldest ones after the kept front, so both the front and the end
    // of the turn survive.
    tokens.erase(tokens.begin() + static_cast<int64_t>(front),
                 tokens.begin() + static_cast<int64_t>(front) + (rest - keep));
    rest = keep;
  }
  budget_ = static_cast<int32_t>(std::min<int64_t>(budget_, std::max<int64_t>(0, room - rest)));
  // Room is made after the cut, because the number of tokens to fit is only now final.
  make_room(model_, c_, static_cast<int32_t>(tokens.size()));
  static constexpr int32_t kFirstTokens[] = {kReasoningStart, kCallsStart};
  // The opening pick of a user turn is one of these two markers unless an answer is decided, so
  // only their logits are asked for. Without tools nothing is picked, and a tool-result turn
  // chooses freely.
  LogitsRequest request = LogitsRequest::listed(kFirstTokens);
  if (c_.compiled_tools.empty()) request = LogitsRequest::none();
  if (is_tool_result_) request = LogitsRequest::every();
  if (!forward_.run_tokens(cache_, c_.position, tokens, request, logits_, &c_.probes)) {
    throw std::bad_alloc();
  }
}

void Turn::decide(const std::vector<int32_t>& tokens) {
  if (is_tool_result_ || c_.compiled_tools.empty()) return;
  const std::optional<std::array<float, 3>> thresholds = three_way_thresholds(model_);
  if (!thresholds) return;
  std::optional<std::array<float, 3>> p;
  // Probabilities the probes gathered during prefill are reused; otherwise the whole conversation,
  // prefix and history and this input, is run again on the side.
  if (c_.probes.active && c_.probes.three_way() != nullptr) {
    p = three_way_probabilities(*c_.probes.three_way());
  } else {
    std::vector<int32_t> ids = c_.prefix_tokens;
    ids.insert(ids.end(), c_.history_tokens.begin(), c_.history_tokens.end());
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    p = three_way_side_run(model_, forward_, ids);
  }
  if (!p) return;
  const std::array<float, 3>& t = *thresholds;
  // An empty list needs both a high probability and a lead over calling. With thresholds 0.5, 0.2
  // and 0.6, the probabilities 0.35, 0.5 and 0.15 lead by only 0.15, and 0.15 is below 0.6, so the
  // turn is decided as a call.
  if ((*p)[1] >= t[0] && (*p)[1] - (*p)[0] >= t[1]) {
    out_.decision = TurnDecision::Empty;
    out_.decision_confidence = (*p)[1];
  } else if ((*p)[2] >= t[2]) {
    out_.decision = TurnDecision::Answer;
    out_.decision_confidence = (*p)[2];
    // Prefill asked for two markers only, but an answer may start with any token, so the full
    // logits are computed from the last hidden state.
    logits_ = forward_.logits_from_last_hidden();
  } else {
    out_.decision = TurnDecision::Call;
    out_.decision_confidence = (*p)[0];
  }
}

void Turn::place_empty_call() {
  std::vector<int32_t> fixed{kCallsStart};
  fixed.insert(fixed.end(), empty_list_.begin(), empty_list_.end());
  fixed.push_back(kCallsEnd);
  fixed.push_back(kTurnEnd);
  make_room(model_, c_, static_cast<int32_t>(fixed.size()));
  // When the fixed tokens do not fit even after making room, the turn still reports the empty call
  // but leaves history and position as they are.
  if (c_.position + static_cast<int64_t>(fixed.size()) > limit_) {
    out_.empty_tools = true;
    return;
  }
  std::vector<float> unused;
  if (!forward_.run_tokens(cache_, c_.position, fixed, LogitsRequest::none(), unused, &c_.probes)) {
    throw std::bad_alloc();
  }
  c_.history_tokens.insert(c_.history_tokens.end(), fixed.begin(), fixed.end());
  c_.position += static_cast<int32_t>(fixed.size());
  out_.empty_tools = true;
}

Turn::Choice Turn::choose() {
  const Softmax softmax(logits_);
  // Gives a token chosen by rule the probability the model had for it; an id outside the logits
  // gets 0.
  auto plain = [&](int32_t t) {
    return Choice{
        t, softmax.p(t < static_cast<int32_t>(logits_.size()) && t >= 0 ? logits_[t] : kExcluded)};
  };
  if (calls_closed_) return {kTurnEnd, 1.0};
  // The opening of a user turn is scripted: reasoning start, the reasoning itself, reasoning end,
  // a line feed if that is a single token, then the call list. A decided empty list skips straight
  // to the calls.
  if (!in_calls_ && !in_reasoning_ && !is_tool_result_ && out_.answer_tokens.empty() &&
      out_.decision != TurnDecision::Answer) {
    if (out_.decision == TurnDecision::Empty) return plain(kCallsStart);
    if (out_.generated == 0) return plain(kReasoningStart);
    // place() does not record this line feed as answer text; if it did, answer_tokens would no
    // longer be empty and the script would stop before the call list.
    if (last_token_ == kReasoningEnd && newline_id_ >= 0) return plain(newline_id_);
    return plain(kCallsStart);
  }
  auto largest = [&](std::initializer_list<int32_t> excluded) {
    work_ = logits_;
    for (int32_t id : excluded) {
      if (id >= 0 && id < static_cast<int32_t>(work_.size())) work_[id] = kExcluded;
    }
    int32_t best = -1;
    for (size_t i = 0; i < work_.size(); ++i) {
      // The strict comparison leaves ties with the lower id. When nothing is left to choose, the
      // turn ends.
      if (scored(work_[i]) && (best < 0 || work_[i] > work_[best])) best = static_cast<int32_t>(i);
    }
    return best < 0 ? Choice{kTurnEnd, 1.0} : plain(best);
  };
  if (in_reasoning_) {
    // Reasoning is closed while there are still steps for the calls: with a budget of 100 it ends
    // after 68 steps, when 32 are left.
    if (steps_left() < 33) return plain(kReasoningEnd);
    // A reasoning caught in a loop would spend the call's budget on itself: it ends there.
    if (reasoning_loops(out_.reasoning_tokens)) return plain(kReasoningEnd);
    return guided_word(largest({kReasoningStart, kCallsStart, kCallsEnd}));
  }
  if (!in_calls_) {
    // Reasoning may start only as the first generated token, and a call list only while no answer
    // text has been written.
    const bool no_start = out_.generated > 0;
    const bool no_calls = !out_.answer_tokens.empty() || out_.decision == TurnDecision::Answer;
    return guided_word(largest(
        {kReasoningEnd, kCallsEnd, no_start ? kReasoningStart : -1, no_calls ? kCallsStart : -1}));
  }
  if (out_.decision == TurnDecision::Empty && empty_placed_ < empty_list_.size()) {
    const int32_t next = empty_list_[empty_placed_];
    // Every id but the next one of "[]" is excluded, and the choice still goes through
    // choose_in_calls so that the decoder advances with it. The logits may be empty here, so they
    // are sized to the vocabulary first.
    std::fill(logits_.begin(), logits_.end(), kExcluded);
    if (logits_.empty()) logits_.assign(model_.config().vocab_rows, kExcluded);
    if (next >= 0 && next < static_cast<int32_t>(logits_.size())) logits_[next] = 0.0f;
    const Choice choice = choose_in_calls(out_.decision_confidence, true);
    // The count moves only when the forced token was really taken, since the closing rule for a
    // nearly spent budget may choose another one.
    if (choice.token == next) ++empty_placed_;
    return choice;
  }
  return choose_in_calls(0.0, false);
}

// Reasonings and answers name what the calls copy ("Call Siobhan.", "Calling Siobhan."): a
// word on its way to one of the user's words goes on towards it when a piece close to the
// best one does. `best` is the choice over `work_`.
Turn::Choice Turn::guided_word(const Choice& best) {
  // Nothing changes unless the current word is on its way to one of the user's words and the best
  // piece would leave it.
  if (best.token < 0 || best.token >= static_cast<int32_t>(work_.size()) ||
      !copy_guide_.word_applies(word_) ||
      copy_guide_.word_keeps(word_, tokenizer_.piece_text(best.token))) {
    return best;
  }
  // The caller excluded only some markers in work_; the rest go here, so that the guide cannot
  // pick one as a piece of a word.
  exclude_controls();
  order_.reset(work_);
  // The margin is in logits: a piece m below the best has e^-m of its probability. The order is
  // descending, so the loop can stop at the first id under the floor.
  const float floor = work_[best.token] - kWordCopyMargin;
  const Softmax softmax(logits_);
  for (size_t i = 0; i < order_.size() && i < kGreedyTests; ++i) {
    const int32_t id = order_[i];
    if (work_[id] < floor) break;
    if (id != best.token && copy_guide_.word_keeps(word_, tokenizer_.piece_text(id))) {
      return {id, softmax.p(logits_[id])};
    }
  }
  return best;
}

// On success `copy` holds the decoder advanced by the piece, except for the end of the list, which
// leaves `copy` alone; the caller then keeps the present decoder.
bool Turn::test(int32_t id, CallDecoder& copy) {
  if (id == kCallsEnd) return decoder_.finished();
  const std::string text = tokenizer_.piece_text(id);
  // An id without text would leave the decoder where it is, so it could be chosen again and again
  // without progress.
  if (text.empty()) return false;
  // A piece whose first byte the decoder refuses is refused whole; one test per byte spares
  // a decoder copy for each of the thousands of pieces a key or an enumeration rules out.
  int8_t& first = first_byte_ok_[static_cast<uint8_t>(text[0])];
  if (first < 0) {
    copy = decoder_;
    first = copy.accept_char(static_cast<uint8_t>(text[0])) ? 1 : 0;
  }
  if (first == 0) return false;
  copy = decoder_;
  return copy.accept(text);
}

// Layout markers never belong inside a call document; only the end of the call list may
// follow it.
void Turn::exclude_controls() {
  for (int32_t id : control_ids_) {
    if (id != kCallsEnd && id < static_cast<int32_t>(work_.size())) work_[id] = kExcluded;
  }
}

// When `best` would break the copy of the user's words that a free-text value is, the id of
// the largest logit that keeps the copy and that `from` accepts; none when there is none or
// the value is not such a copy. The copy then acts as a constraint, at any distance from the
// best logit (a copy in progress goes on, or closes where a word ends): the pick's
// probability is shared only with the other copying pieces, as a decoder's choice is shared
// only with the accepted pieces. Only the pieces that start with a byte the copy can go on
// with are tried. A value closed before its first character takes the best of the first ids
// of `order_` (reset over `logits`) that writes one.
Turn::CopyPick Turn::copy_alternative(const std::vector<float>& logits, int32_t best,
                                      const CallDecoder& from, CallDecoder& out) {
  CopyPick pick;
  if (!copy_guide_.should_replace(from, tokenizer_.piece_text(best))) return pick;
  double first = 0.0, mass = 0.0;
  CallDecoder copy;
  auto consider = [&](int32_t id) {
    if (id == best || id == kCallsEnd || id < 0 || id >= static_cast<int32_t>(logits.size()) ||
        !scored(logits[id])) {
      return;
    }
    const std::string piece = tokenizer_.piece_text(id);
    if (!copy_guide_.may_replace(from, piece)) return;
    copy = from;
    if (!copy.accept(piece)) return;
    // Weights are relative to the best logit and only their ratio counts. Two copying pieces 1 and
    // 2 below the best weigh 0.368 and 0.135, so the first gets a share of 0.73.
    const double w = std::exp(double{logits[id]} - double{logits[best]});
    mass += w;
    // Ids taken by first byte do not arrive in logit order, so the largest is tracked here, ties
    // going to the lower id.
    if (pick.id < 0 || logits[id] > logits[pick.id] ||
        (logits[id] == logits[pick.id] && id < pick.id)) {
      pick.id = id;
      first = w;
      // The decoder advanced by the pick is handed out with it, so the caller need not accept the
      // piece a second time.
      out = std::move(copy);
    }
  };
  if (from.value_text().empty()) {
    for (size_t i = 0; i < order_.size() && i < kGreedyTests; ++i) consider(order_[i]);
  } else {
    const std::bitset<256> bytes = copy_guide_.next_bytes(from);
    for (int b = 0; b < 256; ++b) {
      if (!bytes[b]) continue;
      for (int32_t id : tokenizer_.first_byte_index(static_cast<uint8_t>(b))) consider(id);
    }
  }
  if (pick.id >= 0) pick.share = first / mass;
  return pick;
}

void Turn::exclude_repeats() {
  // Only tokens inside the call list are looked at. An id placed six times running is excluded as
  // the seventh, which forces the list to go on differently.
  const RepeatContinuations loop = repeat_continuations(out_.call_tokens);
  for (size_t i = 0; i < loop.count; ++i) {
    const int32_t id = loop.ids[i];
    if (id >= 0 && id < static_cast<int32_t>(work_.size())) work_[id] = kExcluded;
  }
}

Turn::Choice Turn::choose_in_calls(double fixed_p, bool use_fixed_p) {
  const Softmax softmax(logits_);
  auto probability = [&](int32_t id) {
    return id >= 0 && id < static_cast<int32_t>(logits_.size()) ? softmax.p(logits_[id]) : 0.0;
  };
  // With fewer than 5 steps left the list is closed as soon as it can be: by its end marker when
  // the decoder is finished, or by "]" when that finishes it. Otherwise the ordinary choice goes
  // on.
  if (steps_left() < 5) {
    if (decoder_.finished()) return {kCallsEnd, use_fixed_p ? fixed_p : probability(kCallsEnd)};
    if (close_bracket_id_ >= 0) {
      CallDecoder copy = decoder_;
      if (copy.accept_char(']') && copy.finished()) {
        decoder_ = std::move(copy);
        return {close_bracket_id_, use_fixed_p ? fixed_p : 1.0};
      }
    }
  }
  work_ = logits_;
  exclude_controls();
  exclude_repeats();

  // The order takes in only entries that are scored at this moment, so the exclusions must come
  // before it.
  order_.reset(work_);
  // The cached answers hold for one state of decoder_ and have to be forgotten whenever it has
  // moved.
  first_byte_ok_.fill(-1);
  double examined = 0.0, accepted = 0.0;
  int further = 0;
  int32_t chosen = -1;
  CallDecoder chosen_decoder, copy;
  // The candidates near the best logit come first in this order, and the remaining ids
  // continue it under the same stopping rule, so one ordered pass covers both.
  for (size_t i = 0; i < order_.size(); ++i) {
    // The pass goes on after the first accepted id to learn how much probability the other
    // accepted ids hold; it stops at 99% examined or after 24 more tests. Until something is
    // accepted neither limit applies.
    if (chosen >= 0 && (examined >= kExaminedMass || further >= kFurtherTests)) break;
    const int32_t id = order_[i];
    const bool found_before = chosen >= 0;
    const double p = probability(id);
    examined += p;
    if (test(id, copy)) {
      accepted += p;
      if (chosen < 0) {
        chosen = id;
        chosen_decoder = id == kCallsEnd ? decoder_ : copy;
      }
    }
    if (found_before) ++further;
  }
  // No id fits the decoder, so the turn ends with the list still open and counts as truncated.
  if (chosen < 0) return {kTurnEnd, use_fixed_p ? fixed_p : probability(kTurnEnd)};
  // The probability is shared among accepted ids only: if ids of 0.5, 0.3 and 0.1 are examined and
  // the first is refused, the second is chosen with 0.3 / 0.4 = 0.75.
  double p = accepted > 0.0 ? probability(chosen) / accepted : probability(chosen);
  if (chosen != kCallsEnd) {
    CallDecoder kept;
    const CopyPick pick = copy_alternative(work_, chosen, decoder_, kept);
    if (pick.id >= 0) {
      chosen = pick.id;
      chosen_decoder = std::move(kept);
      p = pick.share;
    }
  }
  // The decoder moves here, before the token is placed, so a returned choice must be placed
  // exactly once.
  decoder_ = std::move(chosen_decoder);
  return {chosen, use_fixed_p ? fixed_p : p};
}

void Turn::place(const Choice& choice, bool& stop) {
  const int32_t t = choice.token;
  // An end token is still counted and run through the model below, so the history ends with it.
  stop = t == kTurnEnd || t == tokenizer_.eos_id();
  if (!stop) {
    if (t == kReasoningStart) {
      in_reasoning_ = true;
      word_.clear();
    } else if (t == kReasoningEnd) {
      in_reasoning_ = false;
      word_.clear();
    } else if (t == kCallsStart) {
      std::vector<std::string> allowed;
      bool require = is_tool_result_;
      // Triggered tools limit the names the decoder is given and set `require`, as a tool-result
      // turn does.
      if (!triggered_.empty()) {
        allowed = triggered_;
        require = true;
      }
      decoder_ =
          CallDecoder::create(&c_.compiled_tools, require, std::move(allowed), c_.grounding_text);
      in_calls_ = true;
    } else if (t == kCallsEnd) {
      // From now on choose() returns only the end of the turn.
      calls_closed_ = true;
      in_calls_ = false;
    } else if (!(t == newline_id_ && last_token_ == kReasoningEnd)) {
      // Markers and the line feed after the reasoning are not content: they enter neither the
      // streams nor the log sum that the confidence is taken from.
      if (in_reasoning_ || !in_calls_) {
        (in_reasoning_ ? out_.reasoning_tokens : out_.answer_tokens).push_back(t);
        CopyGuide::follow_word(word_, tokenizer_.piece_text(t));
      } else {
        out_.call_tokens.push_back(t);
        out_.call_probs.push_back(choice.p);
      }
      out_.log_sum += std::log(choice.p);
      ++out_.content_count;
    }
  }
  ++out_.generated;
  last_token_ = t;
  // The request is built after the state above has changed, because it depends on whether a list
  // is open and on where its decoder stands.
  advance(t, next_request(stop));
}

void Turn::advance(int32_t token, LogitsRequest request) {
  // Making room may shorten the history and move the position, so the position is read only
  // afterwards.
  make_room(model_, c_, 1);
  if (c_.position >= limit_) return;  // only a prefix and block that fill the context
  if (!forward_.decode_step(cache_, token, c_.position, request, logits_, &c_.probes)) {
    throw std::bad_alloc();
  }
  c_.history_tokens.push_back(token);
  ++c_.position;
}

LogitsRequest Turn::next_request(bool stop) {
  if (stop || calls_closed_) return LogitsRequest::none();
  if (!in_calls_) return LogitsRequest::every();
  // Inside a list only pieces starting with a byte the decoder can take are of use, so their
  // logits alone are requested.
  const std::optional<std::bitset<256>> bytes = decoder_.first_bytes();
  if (!bytes) return LogitsRequest::every();
  request_ids_.clear();
  for (int b = 0; b < 256; ++b) {
    if (!(*bytes)[b]) continue;
    const std::vector<int32_t>& ids = tokenizer_.first_byte_index(static_cast<uint8_t>(b));
    request_ids_.insert(request_ids_.end(), ids.begin(), ids.end());
  }
  // When the listed ids reach half the vocabulary, for example 16000 of 32000 rows, all logits are
  // requested instead.
  if (request_ids_.size() * 2 >= model_.config().vocab_rows) return LogitsRequest::every();
  // choose_in_calls may return either marker and reads its probability, yet no first byte stands
  // for them, so they are added by hand.
  request_ids_.push_back(kCallsEnd);
  request_ids_.push_back(kTurnEnd);
  return LogitsRequest::listed(request_ids_);
}

Turn::Saved Turn::save() const {
  return {c_.position, c_.history_tokens.size(), cache_.snapshot()};
}

void Turn::restore(const Saved& saved) {
  c_.position = saved.position;
  c_.history_tokens.resize(saved.history);
  cache_.tokens().resize(static_cast<size_t>(saved.position));
  cache_.restore(saved.recurrent);
}

// A lookahead step outside the conversation's observer.
void Turn::run_side(int32_t token, int32_t position, std::vector<float>& logits) {
  // Lookahead tokens may be undone, so no observer is passed; position and history of the
  // conversation are left alone too.
  if (!forward_.decode_step(cache_, token, position, LogitsRequest::every(), logits, nullptr)) {
    throw std::bad_alloc();
  }
  ++out_.lookahead_passes;
}

void Turn::place_content(const std::vector<int32_t>& tokens, const std::vector<double>& probs,
                         const CallDecoder& decoder) {
  // The decoder given already stands after all the tokens, so the request made with the last one
  // describes what may follow the value. The earlier tokens need no logits, since their successors
  // are known.
  decoder_ = decoder;
  for (size_t i = 0; i < tokens.size(); ++i) {
    out_.call_tokens.push_back(tokens[i]);
    out_.call_probs.push_back(probs[i]);
    out_.log_sum += std::log(probs[i]);
    ++out_.content_count;
    ++out_.generated;
    last_token_ = tokens[i];
    advance(tokens[i], i + 1 == tokens.size() ? next_request(false) : LogitsRequest::none());
    ++out_.lookahead_passes;
  }
}

bool Turn::enumeration_shortcut() {
  const SchemaNode* node = decoder_.current_node();
  if (node == nullptr || node->type != SchemaType::Enumeration) return false;
  const bool strings = !node->string_values.empty();
  const std::vector<std::string>& options = strings ? node->string_values : node->number_values;
  if (options.empty() || options.size() > kMaxEnumOptions) return false;
  // Side runs do not make room, so the positions they need must be free beforehand; an option of
  // at most 20 tokens fits in the 24 checked here.
  if (budget_ - out_.generated < 13 || c_.position + 24 >= limit_) return false;
  const ValueMode mode = decoder_.value_mode();
  const bool at_start = decoder_.at_value_start();
  const bool begun = strings ? (mode == ValueMode::String || mode == ValueMode::IdentifierString)
                             : (mode == ValueMode::Number || mode == ValueMode::IdentifierNumber);
  if (!at_start && !begun) return false;

  const std::string grounding = squash(c_.grounding_text);
  const std::string words = word_text(c_.grounding_text);
  struct Option {
    std::vector<int32_t> tokens;
    CallDecoder decoder;
    double score = 0.0;
  };
  std::vector<Option> eligible;
  const Saved saved = save();
  for (const std::string& option : options) {
    const std::string key = squash(option);
    if (key.empty() || grounding.find(key) == std::string::npos) continue;
    // Short options must appear as whole words: "US" would otherwise be found in "bus" or "must".
    if (key.size() <= 4 && words.find(" " + key + " ") == std::string::npos) continue;
    std::string text;
    if (at_start) {
      text = strings ? json_string_literal(option) : option;
    } else {
      const std::string& so_far = decoder_.value_text();
      // A value already begun keeps only longer options that start with it. After "cel" the option
      // "celsius" remains, and the text still to write is sius and the closing quote.
      if (option.size() <= so_far.size() || option.compare(0, so_far.size(), so_far) != 0) continue;
      text = strings ? json_string_literal(option).substr(1 + so_far.size())
                     : option.substr(so_far.size());
    }
    Option o;
    o.tokens = tokenizer_.encode(text, false);
    if (o.tokens.empty() || o.tokens.size() > kMaxOptionTokens ||
        static_cast<int64_t>(o.tokens.size()) > budget_ - out_.generated) {
      continue;
    }
    o.decoder = decoder_;
    bool ok = true;
    for (int32_t id : o.tokens) {
      const std::string piece = tokenizer_.piece_text(id);
      ok = ok && !piece.empty() && o.decoder.accept(piece);
    }
    if (!ok) continue;
    // Sum of the log probabilities of the option's tokens, each after the ones before.
    double score = std::log(token_probability(logits_, o.tokens[0]));
    for (size_t i = 0; i + 1 < o.tokens.size(); ++i) {
      run_side(o.tokens[i], saved.position + static_cast<int32_t>(i), side_logits_);
      score += std::log(token_probability(side_logits_, o.tokens[i + 1]));
    }
    // An option of one token ran nothing, so there is nothing to undo. Longer ones are undone
    // before the next option starts from the same place.
    if (o.tokens.size() > 1) restore(saved);
    o.score = score;
    eligible.push_back(std::move(o));
  }
  if (eligible.empty()) return false;
  size_t best = 0;
  for (size_t i = 1; i < eligible.size(); ++i) {
    if (eligible[i].score > eligible[best].score) best = i;
  }
  double total = 0.0;
  for (const Option& o : eligible) total += std::exp(o.score - eligible[best].score);
  std::vector<double> probs(eligible[best].tokens.size(), 1.0);
  // The best option's share among the eligible ones goes on its first token and the others get 1,
  // so the choice counts once. Scores of -1 and -2 give a total of 1.37 and a share of 0.73.
  probs[0] = total > 0.0 ? 1.0 / total : 1.0;
  place_content(eligible[best].tokens, probs, eligible[best].decoder);
  return true;
}

bool Turn::branch_shortcut() {
  const SchemaNode* node = decoder_.current_node();
  if (node == nullptr || !decoder_.at_value_start() ||
      decoder_.value_mode() != ValueMode::Structural) {
    return false;
  }
  if (budget_ - out_.generated < 29 || c_.position + 32 >= limit_) return false;
  struct Branch {
    std::vector<int32_t> tokens;
    std::vector<double> probs;
    CallDecoder decoder;
    double score = 0.0;
  };
  auto candidates = [&](const std::vector<float>& logits, size_t wanted, const CallDecoder& from,
                        std::vector<Branch>& found) {
    work_ = logits;
    exclude_controls();
    // exclude_controls() leaves the end of the list in place, but it cannot begin or continue a
    // value, so it goes as well.
    if (kCallsEnd < static_cast<int32_t>(work_.size())) work_[kCallsEnd] = kExcluded;
    order_.reset(work_);
    const Softmax softmax(logits);
    for (size_t i = 0; i < order_.size() && found.size() < wanted && i < kGreedyTests; ++i) {
      const int32_t id = order_[i];
      const std::string piece = tokenizer_.piece_text(id);
      if (piece.empty()) continue;
      CallDecoder copy = from;
      if (!copy.accept(piece)) continue;
      found.push_back({{id}, {softmax.p(logits[id])}, std::move(copy), 0.0});
    }
    // The copy guide corrects only the greedy continuation; the first tokens of the branches stay
    // as the logits rank them.
    if (wanted == 1 && found.size() == 1) {
      CallDecoder kept;
      const CopyPick pick = copy_alternative(work_, found[0].tokens[0], from, kept);
      if (pick.id >= 0) found[0] = {{pick.id}, {pick.share}, std::move(kept), 0.0};
    }
  };
  std::vector<Branch> branches;
  candidates(logits_, kBranchCandidates, decoder_, branches);
  // Lookahead is skipped when there is nothing to compare or the first candidate is nearly
  // certain. Identifiers are compared even then.
  if (branches.size() < 2 || (branches[0].probs[0] >= 0.95 && !node->is_identifier)) return false;

  const Saved saved = save();
  for (Branch& b : branches) {
    auto complete = [&] {
      return b.decoder.phase() >= DecoderPhase::CallClose || b.decoder.top_value_complete();
    };
    while (!complete() && b.tokens.size() < kBranchTokens) {
      // The branch's first token belongs at the saved position, so the last of n tokens runs at
      // that position plus n - 1.
      run_side(b.tokens.back(), saved.position + static_cast<int32_t>(b.tokens.size()) - 1,
               side_logits_);
      std::vector<Branch> next;
      candidates(side_logits_, 1, b.decoder, next);
      if (next.empty()) break;
      b.tokens.push_back(next[0].tokens[0]);
      b.probs.push_back(next[0].probs[0]);
      b.decoder = std::move(next[0].decoder);
    }
    double sum = 0.0;
    for (double p : b.probs) sum += std::log(p);
    // The mean keeps longer values from losing by length alone. A branch cut off unfinished loses
    // 2: a mean of -0.3 becomes -2.3 and falls behind a finished branch at -1.5.
    b.score = sum / static_cast<double>(b.probs.size()) - (complete() ? 0.0 : 2.0);
    if (b.tokens.size() > 1) restore(saved);
  }
  size_t best = 0;
  for (size_t i = 1; i < branches.size(); ++i) {
    if (branches[i].score > branches[best].score) best = i;
  }
  // The side runs were undone, so the winning tokens are run again, this time into the history and
  // past the probes.
  place_content(branches[best].tokens, branches[best].probs, branches[best].decoder);
  return true;
}

}  // namespace

void make_room(Model& model, Conversation& c, int32_t n) {
  const int64_t limit = model.config().max_positions;
  if (c.position + int64_t{n} <= limit) return;
  const int64_t block = c.tools_block_length, prefix = c.prefix_length;
  const int64_t history = static_cast<int64_t>(c.history_tokens.size());
  // The tools block stands at the front of the history and is never dropped; only what follows it
  // may go.
  const int64_t droppable = std::max<int64_t>(0, history - block);
  // With a limit of 1000, prefix 100, block 200, history 900 and one token to add, 699 of the 700
  // droppable tokens would fit. The quarter rule below lowers that to 525, and the new position is
  // 825.
  int64_t k = std::min(droppable, limit - (n + block + prefix));
  // Drop at least a quarter of what may go, so that a full context is not re-run after every
  // generated token.
  k = std::max<int64_t>(0, std::min(k, droppable - (droppable + 3) / 4));
  const std::vector<int32_t> kept(c.history_tokens.end() - k, c.history_tokens.end());
  std::vector<float> unused;
  // The kept tokens move to lower positions, so they are run again right after the prefix and
  // block.
  if (!c.forward->run_tokens(*c.cache, static_cast<int32_t>(block + prefix), kept,
                             LogitsRequest::none(), unused, &c.probes)) {
    throw std::bad_alloc();
  }
  // History and position change only after the run has succeeded. If prefix, block and n alone
  // exceed the limit, nothing is kept and the request still does not fit, so callers check the
  // position themselves.
  c.history_tokens.resize(static_cast<size_t>(block));
  c.history_tokens.insert(c.history_tokens.end(), kept.begin(), kept.end());
  c.position = static_cast<int32_t>(block + prefix + k);
}

TurnOutcome run_turn(Model& model, Conversation& c, std::vector<int32_t> tokens, int32_t budget,
                     bool is_tool_result, std::vector<std::string> triggered, size_t kept_front) {
  Turn turn(model, c, budget, is_tool_result, std::move(triggered), kept_front);
  return turn.run(std::move(tokens));
}

}  // namespace brisel
