/*
 * Runs the simulated board's bookkeeping around the device models. Loading turns a scenario into
 * fault lists held by the board object, while the progress counters for those faults live in
 * BoardState, so that the processes sharing a run count together. During a run, opens, waits and
 * broken rules each update that state and leave trace lines; fault() decides from the counters
 * whether an operation is taken over. At the end report() reads the state and the models into one
 * JSON object and changes neither.
 */
#include "sim/core/board.h"

#include "sim/core/programs.h"
#include "sim/core/time_units.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace boardsim {

namespace {

// "any" is a wildcard on the scenario's side only; otherwise the two are compared by content, not
// by pointer.
bool matches(const std::string &want, const char *have) {
    return want == "any" || want == have;
}

// The end of a run of decimal digits at p, or nullptr when there is none.
const char *skip_digits(const char *p) {
    const char *start = p;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    // An empty run must be told apart from a finished one, or a path with a number left out, such
    // as /dev/spidev.0, would pass as a device.
    return p == start ? nullptr : p;
}

// On a mismatch *rest keeps its old value, so callers may use it only after a true result.
bool starts_with(const char *s, const char *prefix, const char **rest) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(s, prefix, n) != 0) {
        return false;
    }
    *rest = s + n;
    return true;
}

constexpr const char *spidev_prefix = "/dev/spidev";
constexpr const char *i2c_prefix = "/dev/i2c-";
// A reported size stays far within off_t, whatever the file holds.
constexpr uint64_t max_size_larger_by = uint64_t{1} << 48;

} // namespace

// The fallback passes through the same check as a path from the scenario, so it too has to name a
// device of the wanted kind.
std::string read_device_path(const Section &s, const char *kind, const char *fallback) {
    std::string path = s.get_string("path", fallback);
    const char *named = device_kind(path.c_str());
    // The null test comes first because strcmp needs two real strings.
    if (named == nullptr || std::strcmp(named, kind) != 0) {
        s.fail("path", std::string("must be a ") +
                           (std::strcmp(kind, "spi") == 0 ? "/dev/spidevB.C" : "/dev/i2c-N") +
                           " path");
    }
    return path;
}

// Accepts a path only when the whole of it parses: prefix, digits and, for spidev, a dot and more
// digits, with nothing behind them. The strings returned are literals, so callers may keep the
// pointer.
const char *device_kind(const char *path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char *rest = nullptr;
    if (starts_with(path, spidev_prefix, &rest)) {
        // For /dev/spidev1.0 the rest is "1.0": the first run of digits stops at the dot, the
        // second at the terminating zero. /dev/spidev1 fails for want of a dot, /dev/spidev1.0x
        // because of the trailing x.
        const char *dot = skip_digits(rest);
        if (dot != nullptr && *dot == '.') {
            const char *end = skip_digits(dot + 1);
            return end != nullptr && *end == '\0' ? "spi" : nullptr;
        }
        return nullptr;
    }
    if (starts_with(path, i2c_prefix, &rest)) {
        const char *end = skip_digits(rest);
        return end != nullptr && *end == '\0' ? "i2c" : nullptr;
    }
    return nullptr;
}

// state_ is a reference into *own_, which works because the class declares own_ before state_ and
// members are initialised in declaration order. Swapping the declarations would bind the reference
// through a null pointer.
Board::Board(std::unique_ptr<Models> models)
    : models_(std::move(models)), own_(std::make_unique<BoardState>()), state_(*own_) {}

// own_ stays null here, and load() takes that as the sign that the state belongs to the whole run.
Board::Board(std::unique_ptr<Models> models, BoardState &shared, std::string images_dir)
    : models_(std::move(models)), state_(shared), images_dir_(std::move(images_dir)) {}

Board::~Board() = default;

// For programs, rules and overlaps it is enough to zero the counters: report() reads no record at
// or beyond them, so old entries may stay in the arrays.
void Board::reset() {
    state_.programs_seen = 0;
    for (DeviceLockRecord &l : state_.device_locks) {
        l = {};
    }
    for (DeviceUse &u : state_.uses) {
        u = {};
    }
    state_.overlaps_seen = 0;
    for (uint32_t &open : state_.overlap_open) {
        open = 0;
    }
    state_.clock = {};
    state_.rules_seen = 0;
    state_.wire_ops = 0;
    state_.wire_frames = 0;
    // Faults count from zero again, so an nth of 1 means the first matching operation after this
    // reset.
    for (uint64_t &seen : state_.fault_seen) {
        seen = 0;
    }
    state_.pending_signal = 0;
    state_.inputs_seen = 0;
    // The models come last and are handed the board, so they find its clock and counters already
    // cleared.
    models_->reset(*this);
}

// With the folder "run" and the name "flash1" the store gets "run/flash1.bin".
std::unique_ptr<ImageStore> Board::image_store(const std::string &name) const {
    return std::make_unique<ImageStore>(images_dir_.empty() ? ""
                                                            : images_dir_ + "/" + name + ".bin");
}

void Board::load(const std::string &file) {
    if (file.empty()) {
        // The default board takes the same path as a scenario file, as an empty object: what it
        // gets are the fallbacks of the individual reads.
        load(json::object(), "(default board)");
        return;
    }
    load(read_scenario_file(file), file);
}

// The board reads the description, the faults and the input section; every other section is
// read by the models, in their order (a refusal names the first bad key).
void Board::load(const json &scenario, const std::string &file) {
    const Section top(scenario, file, "");
    // The permitted keys are gathered from the core and the models before any section is read, so
    // an unknown top-level key is checked for first. A new core section has to be added to this
    // list as well as read below.
    std::vector<std::string> keys = {"description"};
    for (std::string &section : models_->sections()) {
        keys.push_back(std::move(section));
    }
    keys.insert(keys.end(), {"faults", "input"});
    top.allow_only(keys);
    description_ = top.get_string("description", "");

    models_->load(*this, top);
    if (top.has("faults")) {
        load_faults(scenario.at("faults"), top);
    }
    if (top.has("input")) {
        input_faults_ = read_input_faults(top.child("input"));
    }
    // A board in shared state is not reset here: each process that loads the scenario would
    // otherwise wipe the clock, the records and the fault counts left by the others.
    if (own_) {
        reset();
    }
}

void Board::load_faults(const json &list, const Section &top) {
    if (!list.is_array()) {
        top.fail("faults", "must be a list of faults");
    }
    // A fault's position in the list is also the index of its counter in state_.fault_seen, so the
    // length is bounded before any fault is stored.
    if (list.size() > max_faults) {
        top.fail("faults", "at most " + std::to_string(max_faults) + " faults");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const Section s(list[i], top.file(), "faults." + std::to_string(i));
        s.allow_only(
            {"device", "op", "nth", "count", "result", "errno", "reaches_device", "signal"});
        Fault fault;
        fault.device = s.get_string("device", "any");
        if (fault.device != "spi" && fault.device != "i2c" && fault.device != "any") {
            s.fail("device", "must be \"spi\", \"i2c\" or \"any\"");
        }
        fault.op = s.get_string("op", "any");
        static const char *const ops[] = {"open",  "ioctl", "transfer", "read",
                                          "write", "flock", "any"};
        bool known = false;
        for (const char *op : ops) {
            known = known || fault.op == op;
        }
        if (!known) {
            s.fail("op", "must be open, ioctl, transfer, read, write, flock or any");
        }
        fault.nth = s.get_uint("nth", 1, 1);
        // "rest" is tested before the number check, which would refuse it as a string. A missing
        // count falls through to the last branch and becomes 1.
        if (s.has("count") && s.value().at("count") == "rest") {
            fault.count = never;
        } else if (s.has("count") && !whole_number_in(s.value().at("count"), 1, UINT64_MAX)) {
            s.fail("count", "must be " + whole_number(1, UINT64_MAX) + ", or \"rest\"");
        } else {
            fault.count = s.get_uint("count", 1, 1);
        }
        // -1, or a byte count that a system call's int result can carry.
        fault.result = s.get_int("result", -1, -1, INT32_MAX);
        fault.err = s.has("errno") ? parse_errno(s.value().at("errno"), s, "errno") : EIO;
        fault.reaches_device = s.get_bool("reaches_device", false);
        if (s.has("signal")) {
            // fault() does not report a signal fault as taken, so a result, errno or
            // reaches_device given beside it would have no effect; the combination is refused
            // instead.
            if (s.has("result") || s.has("errno") || s.has("reaches_device")) {
                s.fail("signal", "a signal fault lets the operation run: no result or errno");
            }
            fault.signal = parse_signal(s.value().at("signal"), s, "signal");
        }
        faults_.push_back(fault);
    }
}

// Keys left out give values that stand for no fault: never for the offsets, 0 for the growth and
// the extra size.
InputFaults read_input_faults(const Section &s) {
    s.allow_only({"read_fails_at", "errno", "shrinks_at", "grows_by", "grows_with",
                  "size_larger_by", "becomes_fifo"});
    InputFaults in;
    in.read_fails_at = s.get_count_or_never("read_fails_at", never);
    in.err = s.has("errno") ? parse_errno(s.value().at("errno"), s, "errno") : EIO;
    in.shrinks_at = s.get_count_or_never("shrinks_at", never);
    in.grows_by = s.get_uint("grows_by", 0);
    // The range 0 to 0xff is enforced before the cast, so the narrowing loses nothing.
    in.grows_with = static_cast<uint8_t>(s.get_uint("grows_with", 0x5a, 0, 0xff));
    in.size_larger_by = s.get_uint("size_larger_by", 0, 0, max_size_larger_by);
    in.becomes_fifo = s.get_string("becomes_fifo", "");
    return in;
}

// Looks at the "input" section alone and does not check the other top-level keys, which
// Board::load does when the board itself is built.
InputFaults read_input_faults(const std::string &file) {
    if (file.empty()) {
        return {};
    }
    const std::string text = read_scenario_text(file);
    json scenario;
    try {
        scenario = json::parse(text);
    } catch (const json::parse_error &e) {
        // The JSON library's exception is turned into a ScenarioError carrying the file name, so
        // callers have one kind of error to handle for a bad scenario.
        throw ScenarioError(file + ": not valid JSON: " + e.what());
    }
    const Section top(scenario, file, "");
    return top.has("input") ? read_input_faults(top.child("input")) : InputFaults{};
}

bool Board::held_by_other_run(const char *device) const {
    return models_->held_by_other_run(device);
}

// Without a schedule the clock simply moves on and the wait cannot be interrupted, so the result
// is 0. On a schedule the thread takes its turn first, and the time added to wait_ns is what
// schedule::wait says was waited, which a signal can cut short.
int Board::wait(uint64_t ns, const char *call) {
    int result = 0;
    if (!schedule::on()) {
        add_wait(state_.clock, ns);
    } else {
        schedule::take_turn(0);
        ++state_.clock.waits;
        uint64_t waited = 0;
        result = schedule::wait(ns, call, &waited);
        state_.clock.wait_ns = board_sum(state_.clock.wait_ns, waited);
    }
    // The wait's line comes at its end, in order with the run's other events then.
    if (trace_.on()) {
        TraceLine l = trace_line();
        // The trace gives the requested length, not the time waited, in whole microseconds: 2500
        // ns is written as 2.
        l.text("call", call).literal("ev", "wait").number("us", ns / ns_per_us);
        record(l);
    }
    return result;
}

// Only the first max_rules breaches are stored, but rules_seen goes on counting and the trace gets
// a line for each, so the report can show more rules broken than it lists.
void Board::rule(const std::string &model, const std::string &what) {
    if (state_.rules_seen < max_rules) {
        RuleRecord &r = state_.rules[state_.rules_seen];
        r.t_ns = now_ns();
        put_text(r.model, model.c_str());
        put_text(r.what, what.c_str());
    }
    ++state_.rules_seen;
    if (trace_.on()) {
        TraceLine l = trace_line();
        l.literal("ev", "rule").text("model", model).text("what", what);
        record(l);
    }
}

std::unique_ptr<Device> Board::open_device(const char *path, int flags, int &err,
                                           const std::function<int()> &take_descriptor, int &fd,
                                           bool first) {
    fd = -1;
    // The path must be one that device_kind recognises, since its result goes to strcmp unchecked;
    // anything not "spi" is then treated as "i2c".
    const bool spi = std::strcmp(device_kind(path), "spi") == 0;
    (void)next_op();
    json e = {{"ev", "open"}, {"dev", spi ? "spi" : "i2c"}, {"path", path}, {"flags", flags}};
    long result = 0;
    // Faults are asked before presence, so an injected open error shows even for a device the
    // board lacks. The fault's result value is not used: a faulted open gives nullptr, and the
    // trace records -1.
    if (fault(spi ? "spi" : "i2c", "open", false, result, err)) {
        e["result"] = -1;
        e["errno"] = errno_name(err);
        e["fault"] = true;
        event(e);
        event({{"ev", "fault"},
               {"dev", spi ? "spi" : "i2c"},
               {"op", "open"},
               {"result", -1},
               {"errno", errno_name(err)}});
        return nullptr;
    }
    if (!models_->present(spi ? "spi" : "i2c", path)) {
        err = ENOENT;
        e["result"] = -1;
        e["errno"] = errno_name(err);
        event(e);
        return nullptr;
    }
    // O_ACCMODE masks out the other flags, so O_RDWR | O_NONBLOCK passes. A wrong mode is recorded
    // as a broken rule, but the open still goes on.
    if ((flags & O_ACCMODE) != O_RDWR) {
        rule(spi ? "spidev" : "i2c-dev", "device opened without O_RDWR");
    }
    // The descriptor is taken only after the fault and presence checks, so an open refused by
    // either uses none up.
    fd = take_descriptor();
    if (fd < 0) {
        // errno is saved at once, before building the trace event can change it.
        err = errno;
        e["result"] = -1;
        e["errno"] = errno_name(err);
        event(e);
        return nullptr;
    }
    e["result"] = "ok";
    e["fd"] = fd;
    // Recorded before the model opens its device, so that whatever the model traces while opening
    // follows the open line.
    event(e);
    return models_->open(*this, spi ? "spi" : "i2c", first);
}

// Every fault counts the operations it matches, whether or not an earlier fault takes this one.
bool Board::fault(const char *device, const char *op, bool transfer, long &result, int &err,
                  bool *reaches_device) {
    bool taken = false;
    for (size_t i = 0; i < faults_.size(); ++i) {
        const Fault &f = faults_[i];
        // "transfer" is matched through the flag rather than the name, so such a fault catches a
        // data-moving ioctl and leaves other ioctls alone.
        const bool op_matches = f.op == "any" || f.op == op || (f.op == "transfer" && transfer);
        if (!matches(f.device, device) || !op_matches) {
            continue;
        }
        const uint64_t seen = ++state_.fault_seen[i];
        // With nth 3 and count 2, the 3rd and 4th matches are due (0 and 1 are below 2) and the
        // 5th is not. Subtracting, once seen has reached nth, cannot wrap, whereas nth + count
        // could for a very large count.
        const bool due = seen >= f.nth && (f.count == never || seen - f.nth < f.count);
        // A signal does not take the operation, so a later fault in the list can still replace its
        // result. The signal waits in the state until take_signal() collects it; if several are
        // due, the last one stays.
        if (due && f.signal != 0) {
            state_.pending_signal = f.signal;
        } else if (!taken && due) {
            // The first due fault in list order wins. When none is due, result, err and
            // *reaches_device keep the caller's values.
            result = f.result;
            err = f.err;
            taken = true;
            if (reaches_device != nullptr) {
                *reaches_device = f.reaches_device;
            }
        }
    }
    return taken;
}

namespace {

// Where a program's time on the board ended: the latest position of any of its threads, also of
// one that died without leaving the schedule.
uint64_t program_end(const BoardState &s, const ProgramRecord &p) {
    uint64_t end = std::max(p.start_ns, p.end_ns);
    for (const ThreadSlot &t : s.schedule.threads) {
        if (t.state != 0 && t.pid == p.pid) {
            const uint64_t last = schedule::last_position(s.schedule, t);
            // A position at or past forever_ns is not a real time, as for a thread with no end to
            // its wait; taking it would push the program's end out to it.
            end = last < forever_ns ? std::max(end, last) : end;
        }
    }
    return end;
}

} // namespace

json Board::report() const {
    json r;
    r["description"] = description_;
    const bool scheduled = state_.schedule.launcher != 0;
    // On a schedule the threads have positions of their own, so the total comes from the whole run
    // instead of from the caller's clock.
    r["time"] = {{"total_ns", scheduled ? schedule::run_time(state_) : now_ns()},
                 {"wait_ns", state_.clock.wait_ns},
                 {"waits", state_.clock.waits},
                 {"wire_ns", state_.clock.wire_ns},
                 {"cs_change_ns", state_.clock.cs_change_ns},
                 {"cs_changes", state_.clock.cs_changes},
                 {"call_ns", state_.clock.call_ns},
                 {"calls", state_.clock.calls},
                 {"read_ns", state_.clock.read_ns},
                 {"reads", state_.clock.reads}};
    if (scheduled) {
        r["time"]["bound_fired"] = state_.schedule.bound_fired;
        r["time"]["bound_process"] = state_.schedule.bound_name;
    }
    r["device_ops"] = state_.clock.ops;
    json rules = json::array();
    // The counter may exceed the array, so both bounds are needed; the loops over programs and
    // overlaps below follow the same pattern.
    for (uint64_t i = 0; i < state_.rules_seen && i < max_rules; ++i) {
        const RuleRecord &rec = state_.rules[i];
        rules.push_back({{"model", rec.model}, {"what", rec.what}, {"t_ns", rec.t_ns}});
    }
    r["rules"] = rules;
    r["rules_broken"] = state_.rules_seen;
    json programs = json::array();
    for (uint32_t i = 0; i < state_.programs_seen && i < max_programs; ++i) {
        const ProgramRecord &p = state_.programs[i];
        json e = {{"pid", p.pid},
                  {"name", p.name},
                  {"parent", p.parent},
                  {"ended", p.ended != 0},
                  {"input", p.input},
                  {"start_ns", p.start_ns},
                  {"end_ns", program_end(state_, p)}};
        if (p.ended != 0) {
            // A program ended by a signal gets the status a shell would show: signal 15 gives 143.
            // The keys are left out while a program has not ended.
            e["status"] = p.signal != 0 ? 128 + p.signal : p.status;
            e["signal"] = p.signal;
        }
        programs.push_back(e);
    }
    r["programs"] = programs;
    r["programs_seen"] = state_.programs_seen;
    json overlaps = json::array();
    for (uint64_t i = 0; i < state_.overlaps_seen && i < max_overlaps; ++i) {
        const OverlapRecord &o = state_.overlaps[i];
        json pids = json::array();
        // pids_seen can be larger than the pids kept, so the list may be shorter than the
        // "processes" count beside it.
        for (uint8_t k = 0; k < o.pids_seen && k < overlap_pids; ++k) {
            pids.push_back(o.pids[k]);
        }
        overlaps.push_back({{"dev", kind_name(o.kind)},
                            {"from_ns", o.from_ns},
                            {"to_ns", overlap_end(state_, o)},
                            {"pids", pids},
                            {"processes", o.pids_seen}});
    }
    r["overlaps"] = overlaps;
    r["overlaps_seen"] = state_.overlaps_seen;
    json absent = json::object();
    // Only targets with accesses get a key, the target number in decimal, so an empty object means
    // there were none.
    for (unsigned n = 0; n < fpga_targets; ++n) {
        if (state_.absent_accesses[n] != 0) {
            absent[std::to_string(n)] = state_.absent_accesses[n];
        }
    }
    r["absent_target_accesses"] = absent;
    models_->report(r);
    // Stays JSON null unless a program recorded an input file; the first such program, in the
    // order of the records, supplies the path.
    json input_path = nullptr;
    for (uint32_t i = 0; i < state_.programs_seen && i < max_programs; ++i) {
        if (state_.programs[i].input[0] != '\0') {
            input_path = state_.programs[i].input;
            break;
        }
    }
    r["input"] = {{"path", input_path}};
    return r;
}

} // namespace boardsim
