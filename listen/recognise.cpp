/*
 * Turns a whole recording into the nearest bookkeeping question and judges whether that question
 * is really what was said. Four PocketSphinx decoders are built by open from one model directory:
 * one follows live audio only for its speech detector, one decodes against a JSGF grammar built
 * from kPatterns, and two decode with free phones and with a general English language model.
 * decode runs the grammar first and, when it yields words, runs the other two over the same
 * samples. It then compares, per frame, the grammar path's acoustic score with theirs, and a
 * weighted sum of those shortfalls decides whether the words are accepted.
 */
#include "recognise.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/genrand.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

namespace listen {
namespace {

// What small-business owners ask about their books, in the body syntax of
// JSGF: ( | ) alternatives, [ ] optional, <name> another rule.
const char* const kPatterns = R"(
question = <made> | <spent> | <owed> | <bank> | <invoices> | <compare> | <asked> | <top> | <review>;

made = how much [money] (did | have) <we> (make | made | earn | earned | bring in | brought in) [<period>]
     | what did <we> (make | earn | bring in) [<period>]
     | how much (revenue | income | profit | money) did <we> (have | make | get | earn | bring in) [<period>]
     | (did | do) <we> make (money | a profit) [<period>]
     | (how | what) (was | were) (sales | revenue | income | business) [like] [<period>]
     | how much did <we> sell [<period>];

spent = how much (did | have) <we> (spend | spent | pay | paid) [(on | for | in) <category>] [<period>]
      | what did <we> (spend | pay) [(on | for) <category>] [<period>]
      | how much (went | goes) (to | on) <category> [<period>]
      | what (were | are | was | is) <our> [total] <category> (costs | expenses | spending | bill | bills) [<period>]
      | how much (was | is) <our> <category> [bill] [<period>]
      | (how much | what) did <category> cost (me | us) [<period>]
      | where did <our> money go [<period>]
      | what did <we> spend the most on [<period>];

owed = who (owes | still owes) (me | us) [money | the most]
     | who (hasn't | has not) paid [<us>] [yet]
     | which (customers | clients) (owe | still owe) (me | us) [money]
     | which (customers | clients) (haven't | have not) paid [<us>] [yet]
     | how much [money] (am i | are we) (owed | still owed) [<now>]
     | how much do [my | our] (customers | clients) owe (me | us) [<now>]
     | how much money (is | are) (owed to | outstanding) [(me | us)] [<now>]
     | how much is outstanding
     | what (is | are) <we> owed;

bank = how much [money | cash] (do | did) <we> have [in (the | my | our) <account>] [<now> | <period>]
     | how much (money | cash) (is | was) (in | on) (the | my | our) <account> [<now>]
     | (what is | what was | what's) (the | my | our) <account> balance [<now>]
     | (what is | what's) the balance (of | in | on) (the | my | our) <account> [<now>]
     | what is <our> (cash | bank) balance [<now>]
     | how much is in (the | my | our) <account> [<now>]
     | (what is | what's) in (the | my | our) <account> [<now>]
     | what (do | did) <we> have in [the | my | our] <account> [<now>];

invoices = (which | what) invoices (are | were) <state> [<period>]
         | (which | what) invoices (haven't | have not | hasn't | has not) been paid [yet]
         | (are | is) there any <state> invoices
         | (are | is) any (invoices | invoice) <state>
         | do <we> have any <state> invoices
         | (show | list | give) [me] [all] [the | my | our] <state> invoices [<period>]
         | how many invoices (are | were) <state>
         | how many <state> invoices (do | did) <we> have [<period>]
         | who (is | are) late (paying | on paying) [me | us]
         | (which | what) invoices (are | were) [still] (open | not paid | unpaid | past due) [<period>];

compare = how (does | did | do) [<our> <figure>] <when> compare (to | with) <when>
        | compare [<our> <figure>] <when> (to | with) <when>
        | (how | what) (was | were) <our> <figure> <period> compared (to | with) <period>
        | (is | was | are | were) <our> <figure> (up | down | higher | lower | better | worse) [than <period>] [<period>]
        | did <we> (make | spend | earn) more <when> (than | or) <when>
        | (what is | what's) the difference between <when> and <when>;

asked = (what's | what (was | is | were | are)) <our> [total] <figure> [<period>]
       | how much <figure> did <we> have [<period>]
       | (show | give) me [the | my | our] <figure> [<period>]
       | what (does | did) <our> <figure> look like [<period>];

top = (what | who) (are | were) <our> (biggest | largest | top) (expenses | customers | costs | clients | vendors) [<period>]
    | (which | who) (customers | clients) (paid | spent | brought in) the most [<period>]
    | (which | what) vendors did <we> pay the most [<period>]
    | what (was | is) <our> (biggest | largest) expense [<period>];

review = how many transactions (need | needs) review
       | (show | list) [me] [the] transactions [that] (need | needs) review
       | what needs review;

we = i | we;
our = my | our | the;
us = me | us;
now = right now | today | at the moment;
when = <period> | <month>;

figure = profit | net profit | gross profit | loss | net income | income | revenue | sales | expenses | spending
       | costs | cash | cash flow | balance | profit and loss | total expenses | total income | margin;

category = fuel | gas | rent | payroll | wages | salaries | advertising | marketing | software | travel | meals
         | insurance | utilities | supplies | office supplies | bank fees | fees | taxes | repairs | equipment
         | shipping | postage | subscriptions | phone | internet | contractors | materials | inventory | food
         | groceries | electricity | legal | accounting | training | vehicle | car | mileage | maintenance;

account = bank | checking | savings | credit card | business account | bank account | checking account
        | savings account | accounts;

state = unpaid | overdue | open | paid | outstanding | late | pending | draft | past due | due;

period = today | yesterday | [for | in] this (week | month | quarter | year) | [for] last (week | month | quarter | year)
       | so far | so far this (year | month | quarter) | year to date | this past (week | month)
       | (for | in | during) [the] month of <month>
       | (in | for | during) the (first | second | third | fourth | last) quarter
       | (in | for) <month> | this time last year | the last (thirty | ninety) days
       | (in | for) (twenty twenty four | twenty twenty five | twenty twenty six);

month = january | february | march | april | may | june | july | august | september | october | november
      | december;
)";

// The patterns as a JSGF grammar whose sentences are the questions.
std::string grammar() {
  // Each piece of kPatterns up to a semicolon is one rule, "name = body", and every such piece
  // must hold an '='. Text after the last semicolon is never read. For example, "\nwe = i | we"
  // becomes "<we>= i | we;\n", since the body is copied from the '=' onward.
  std::string out = "#JSGF V1.0;\ngrammar books;\n";
  std::string_view rest = kPatterns;
  for (size_t semi; (semi = rest.find(';')) != std::string_view::npos; rest.remove_prefix(semi + 1)) {
    std::string_view rule = rest.substr(0, semi);
    size_t eq = rule.find('=');
    std::string_view name = rule.substr(0, eq);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    // Only the question rule is public, so the grammar's sentences are exactly the questions; the
    // other rules are reachable only through it.
    if (name == "question") out += "public ";
    out += "<" + std::string(name) + ">" + std::string(rule.substr(eq)) + ";\n";
  }
  return out;
}

// One word of a decoder's best path, with its frame range and acoustic score, used to compare
// paths frame by frame.
struct Segment {
  std::string word;
  int first = 0, last = 0;  // frames
  double score = 0;         // acoustic
};

std::vector<Segment> segments(ps_decoder_t* ps) {
  std::vector<Segment> out;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    Segment s;
    s.word = ps_seg_word(seg);
    ps_seg_frames(seg, &s.first, &s.last);
    int32 ascr = 0, lscr = 0, lback = 0;
    // Only the acoustic score is kept; the language score and backoff are read and dropped,
    // because the decoders use different grammars and language models.
    ps_seg_prob(seg, &ascr, &lscr, &lback);
    s.score = ascr;
    // Segments with a negative start or an inverted range are dropped, so later indexing by frame
    // never starts below zero.
    if (s.first >= 0 && s.last >= s.first) out.push_back(s);
  }
  return out;
}

// Each frame's share of the acoustic score of the path that covers it.
std::vector<double> per_frame(const std::vector<Segment>& path, int frames) {
  // A negative frame count gives an empty vector, and frames no segment covers stay 0. A segment
  // over frames 10 to 14 scoring -500 puts -100 in each of those five frames. A later overlapping
  // segment overwrites an earlier one's shares.
  std::vector<double> out(size_t(std::max(frames, 0)), 0.0);
  for (const Segment& s : path)
    for (int f = s.first; f <= s.last && f < frames; ++f) out[size_t(f)] = s.score / (s.last - s.first + 1);
  return out;
}

// How far, per frame, the question's path falls behind another decoder's
// best path over the same frames (positive: the other fits the sound better).
double shortfall(const std::vector<Segment>& question, const std::vector<double>& other) {
  // Both sides are acoustic log scores, less negative when better. A question segment over frames
  // 0 to 9 scoring -1000, against other shares summing to -800, adds 200 over 10 frames, giving 20
  // per frame.
  double gap = 0;
  long frames = 0;
  for (const Segment& s : question) {
    // A segment that runs past the other path's frames is skipped whole, and its frames are not
    // counted either. When no frame is counted the result is 0.
    if (size_t(s.last) >= other.size()) continue;
    for (int f = s.first; f <= s.last; ++f) gap += other[size_t(f)];
    gap -= s.score;
    frames += s.last - s.first + 1;
  }
  return frames > 0 ? gap / double(frames) : 0;
}

// The recogniser's words as a sentence is written: the first letter and the
// word "i" in capitals.
std::string sentence(const char* words) {
  std::string text = words ? words : "";
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  for (size_t i = 0; i < text.size(); ++i) {
    bool alone = (i == 0 || text[i - 1] == ' ') && (i + 1 == text.size() || text[i + 1] == ' ');
    if (text[i] == 'i' && alone) text[i] = 'I';
  }
  return text;
}

// The name under which the grammar search is registered and then selected in the questions
// decoder.
constexpr const char* kSearch = "books";
// kDitherSeedText must be the decimal text of kDitherSeed. One goes to each decoder's
// configuration, the other to genrand_seed before every decoding.
constexpr unsigned long kDitherSeed = 7;
constexpr const char* kDitherSeedText = "7";

// Sound that is digital silence (a muted input, a pipe) has no energy to
// normalise; a little dither keeps the feature normalisation sane, from a
// fixed seed so a recording decodes the same way every time.
ps_decoder_t* make_decoder(const std::filesystem::path& hmm, const std::filesystem::path& dict,
                           std::vector<const char*> extra) {
  // The common options come first and the caller's extra options follow. The pointers point into
  // the caller's paths and strings, which must outlive this call.
  std::vector<const char*> args = {"-hmm",      hmm.c_str(), "-dict",  dict.c_str(),
                                   "-samprate", "16000",     "-logfn", "/dev/null",
                                   "-dither",   "yes",       "-seed",  kDitherSeedText};
  args.insert(args.end(), extra.begin(), extra.end());
  // cmd_ln_parse_r expects a command line, so a program name sits in argv[0] ahead of the options.
  std::vector<char*> argv = {const_cast<char*>("tlw-listen")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  cmd_ln_t* cfg = cmd_ln_parse_r(nullptr, ps_args(), int(argv.size()), argv.data(), FALSE);
  // A configuration that does not parse gives nullptr, as does a failed ps_init below; open checks
  // for both.
  if (!cfg) return nullptr;
  ps_decoder_t* ps = ps_init(cfg);
  // The decoder holds its own reference to the configuration, so this releases only ours.
  cmd_ln_free_r(cfg);
  return ps;
}

}  // namespace

struct Recogniser::Impl {
  ps_decoder_t* live = nullptr;       // follows the audio as it comes, for its speech detector
  ps_decoder_t* questions = nullptr;  // the grammar
  ps_decoder_t* phones = nullptr;     // free phones
  ps_decoder_t* english = nullptr;    // general English
  // Each decoder that was made is freed, so when open returns early and drops impl, any decoders
  // built so far are released.
  ~Impl() {
    for (ps_decoder_t* ps : {live, questions, phones, english})
      if (ps) ps_free(ps);
  }
};

// The weight of the free-phone shortfall beside the general-English one, and
// the limit of their sum above which the words are not taken for the question
// asked: the grammar always finds its nearest question, and a name or a
// request it doesn't know fits the general decoders better. The limit keeps
// the nearest non-question tried (names in a question's place) 2.3 above it.
constexpr double kPhoneWeight = 0.3;
// With english_gap 1.2 and phone_gap 1.0, the sum is 1.2 + 0.3 × 1.0 = 1.5 and the words are
// accepted. A phone_gap of 2.0 gives 1.8, and they are rejected.
constexpr double kRejectAbove = 1.5;

namespace {
namespace fs = std::filesystem;
struct ModelFiles {
  fs::path hmm, dict, phone_lm, lm;
  explicit ModelFiles(const std::string& model_dir) {
    // The model sits in an en-us folder under model_dir, with the acoustic model in its own en-us
    // subfolder.
    const fs::path dir = fs::path(model_dir) / "en-us";
    hmm = dir / "en-us";
    dict = dir / "cmudict-en-us.dict";
    phone_lm = dir / "en-us-phone.lm.bin";
    lm = dir / "en-us.lm.bin";
  }
  bool there() const {
    // The error_code overload makes a missing folder or an unreadable path count as absent instead
    // of throwing.
    std::error_code ec;
    for (const fs::path& p : {hmm / "mdef", dict, phone_lm, lm})
      if (!fs::is_regular_file(p, ec)) return false;
    return true;
  }
};
}  // namespace

// Checks only that the files exist; nothing is loaded, so a damaged model still passes here and
// fails in open.
bool Recogniser::installed(const std::string& model_dir) { return ModelFiles(model_dir).there(); }

std::unique_ptr<Recogniser> Recogniser::open(const std::string& model_dir) {
  const ModelFiles files(model_dir);
  if (!files.there()) return nullptr;
  const fs::path &hmm = files.hmm, &dict = files.dict, &phone_lm = files.phone_lm, &lm = files.lm;
  // Sphinxbase's log output is switched off; each decoder's -logfn /dev/null does the same for the
  // decoder.
  err_set_logfp(nullptr);  // nothing on standard error
  auto impl = std::make_unique<Impl>();
  // The general decoders only give a score to compare with: narrow beams are
  // plenty, and keep the decoding at a pause short.
  const std::vector<const char*> narrow = {"-allphone", phone_lm.c_str(), "-allphone_ci", "yes",
                                           "-beam",     "1e-20",          "-pbeam",       "1e-20"};
  // The live and free-phone decoders share the narrow allphone setup, context-independent phones
  // scored against the phone language model.
  impl->live = make_decoder(hmm, dict, narrow);
  impl->phones = make_decoder(hmm, dict, narrow);
  // The general English decoder runs a single forward pass with wide beams and a cap on active
  // HMMs per frame, since only its path's scores are wanted.
  impl->english = make_decoder(hmm, dict,
                               {"-lm", lm.c_str(), "-fwdflat", "no", "-bestpath", "no", "-beam", "1e-30",
                                "-wbeam", "1e-20", "-pbeam", "1e-30", "-maxhmmpf", "3000"});
  impl->questions = make_decoder(hmm, dict, {});
  // Any decoder that failed makes open fail; impl's destructor frees the rest.
  if (!impl->live || !impl->phones || !impl->english || !impl->questions) return nullptr;
  // The grammar must be registered and selected before any decoding. The live utterance is started
  // here so that follow can feed samples straight away.
  if (ps_set_jsgf_string(impl->questions, kSearch, grammar().c_str()) < 0 ||
      ps_set_search(impl->questions, kSearch) < 0 || ps_start_utt(impl->live) < 0)
    return nullptr;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Recogniser>(new Recogniser(std::move(impl)));
}

Recogniser::Recogniser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recogniser::~Recogniser() = default;

bool Recogniser::follow(const int16_t* samples, size_t n) {
  // The live utterance is never ended: samples stream into it in pieces, and only its speech
  // detector is read.
  return ps_process_raw(impl_->live, samples, n, FALSE, FALSE) >= 0;
}

// Reflects the live decoder's voice-activity state after the samples most recently given to
// follow.
bool Recogniser::in_speech() { return ps_get_in_speech(impl_->live) != 0; }

std::optional<Heard> Recogniser::decode(const std::vector<int16_t>& rec) {
  auto run = [&](ps_decoder_t* ps) {
    // The dither's random numbers are shared by all decoders: each decoding
    // starts them afresh, so a recording decodes the same way whatever came before.
    genrand_seed(kDitherSeed);
    // The whole recording is passed in one call as a complete utterance. A failure at any step
    // stops the chain.
    return ps_start_utt(ps) >= 0 && ps_process_raw(ps, rec.data(), rec.size(), FALSE, TRUE) >= 0 &&
           ps_end_utt(ps) >= 0;
  };
  Heard h;
  if (!run(impl_->questions)) return std::nullopt;
  h.text = sentence(ps_get_hyp(impl_->questions, nullptr));
  // With no question found, the other decoders are not run: accepted stays false and both gaps
  // stay 0.
  if (h.text.empty()) return h;
  // The grammar decoder's frame count bounds the other paths, so both sides are compared over the
  // same frames.
  const int frames = ps_get_n_frames(impl_->questions);
  const std::vector<Segment> question = segments(impl_->questions);
  if (!run(impl_->phones)) return std::nullopt;
  h.phone_gap = shortfall(question, per_frame(segments(impl_->phones), frames));
  if (!run(impl_->english)) return std::nullopt;
  h.english_gap = shortfall(question, per_frame(segments(impl_->english), frames));
  // Rejection needs enough shortfall against general English, with the phone shortfall counting
  // less.
  h.accepted = h.english_gap + kPhoneWeight * h.phone_gap <= kRejectAbove;
  return h;
}

}  // namespace listen
