// tls-profile: reads and changes the TLS profile levels of this host's services, renders and
// reloads their configuration, and shows or audits the TLS settings a service gets.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <qelmtls/qelmtls.hpp>

#include "check_command.hpp"
#include "closest_word.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "endpoint_list.hpp"
#include "framework_commands.hpp"
#include "handshake.hpp"
#include "context_command.hpp"
#include "json_text.hpp"
#include "level_names.hpp"
#include "levels_command.hpp"
#include "library_log.hpp"
#include "probe_command.hpp"
#include "starttls_dialogues.hpp"
#include "store_commands.hpp"
#include "verdict_colour.hpp"
#include "write_access.hpp"

namespace tls_profile {
namespace {

const char DESCRIPTION[] =
    "Reads and changes the TLS profile levels of this host's services, renders and reloads their "
    "configuration, and shows or audits the TLS settings a service gets.";

std::string footer() {
    // Serves as the application's footer and as the end of probe's. The statuses hold for ordinary
    // output; check --nagios gives 2 and 3 the meanings a monitoring plugin has, as its own help
    // says.
    return "LEVEL is " + level_summary() +
           ": the service follows the default level.\n\n"
           "Exit status: 0 success, 1 the operation failed (or probe found a difference, or check a "
           "service that is not compliant), 2 usage error, 3 probe or check could not reach an "
           "endpoint (or it did not speak TLS) and found no difference.";
}

// Turns a LEVEL word into its number before the option stores it.
CLI::Validator level_validator(bool allow_follow_default) {
    // CLI11 passes the text by reference and takes an empty return as accepted, anything else as
    // the error sentence. Used with transform, the rewritten text is what CLI11 goes on to
    // convert, so a level's name arrives at the int option as digits. Under check the rewriting
    // would be lost and a name would fail the conversion.
    return CLI::Validator(
        [allow_follow_default](std::string& text) -> std::string {
            std::optional<int> level = parse_level(text, allow_follow_default);
            if (!level)
                return "unknown level '" + text + "': use " + level_choices(allow_follow_default);
            text = std::to_string(*level);
            return std::string();
        },
        // No description: the help shows the placeholder alone, as the user types it.
        "");
}

// The dialogue table, as probe's help shows it and the manual page and the README repeat it.
std::string protocols_help() {
    std::string table = protocol_table_text();
    // Drops the table's last character so that the caller decides the spacing after it; probe's
    // footer adds its own blank line. pop_back requires the table not to be empty.
    table.pop_back();
    return "Protocols (--starttls PROTOCOL; in check's endpoints file PROTOCOL://HOST[:PORT], or "
           "the second scheme for the protocol's implicit TLS port), default ports and what is "
           "said before TLS:\n" +
           table;
}

CLI::Validator endpoint_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Tests the form and leaves the text as typed. The parsed value is thrown away here,
            // and probe's function parses the same text again when it runs.
            return parse_endpoint(text) ? std::string()
                                        : "'" + text + "' is not HOST:PORT (or [ADDRESS]:PORT)";
        },
        "");
}

std::string number_text(double number) {
    std::ostringstream text;
    // Default stream formatting keeps the bounds short in the error sentence: 3600.0 reads "3600"
    // and 0.001 reads "0.001", where std::to_string would give "3600.000000".
    text << number;
    return text.str();
}

// A number of seconds from min to max. CLI11's range alone lets nan through (it compares false
// with both bounds), and nan seconds is no deadline at all.
CLI::Validator seconds_validator(double min, double max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            const char* start = text.c_str();
            char* end = nullptr;
            // strtod sets errno on a range error but does not clear it on success, so an old
            // ERANGE would otherwise refuse a good number.
            errno = 0;
            const double seconds = std::strtod(start, &end);
            // Each test catches its own kind of input: end == start an empty text or a word, *end
            // a trailing unit as in "5s", ERANGE a number such as 1e999, and isfinite both "inf"
            // and "nan". The bounds themselves are accepted.
            if (end == start || *end != '\0' || errno == ERANGE || !std::isfinite(seconds) ||
                seconds < min || seconds > max)
                return "'" + printable(text) + "' is not a number of seconds from " +
                       number_text(min) + " to " + number_text(max);
            return std::string();
        },
        "");
}

// A whole number of seconds from min to max, for an option CLI11 stores as an int: without this,
// 1.5 would be CLI11's "Could not convert".
CLI::Validator whole_seconds_validator(int min, int max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            // The range comes first, then the digits. "-1" and "abc" fail here; "1e2" passes as
            // 100, and "1.5" passes too when the range is 1 to 86400, so the digit test below has
            // to stop both. What gets through both tests lies between two ints and so fits the
            // option's int.
            const std::string range_error = seconds_validator(min, max)(text);
            if (!range_error.empty()) return range_error;
            if (text.find_first_not_of("0123456789") != std::string::npos)
                return "'" + printable(text) + "' is not a whole number of seconds from " +
                       std::to_string(min) + " to " + std::to_string(max);
            return std::string();
        },
        "");
}

// One set of values for all subcommands. Options are bound to these fields and the command
// functions read them later by reference, so the object has to outlive both the parse and the
// command. Several commands can share a field such as service or timeout_seconds because a command
// line runs just one of them.
struct Arguments {
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    // The LEVEL of set and set-default. It is a required argument there, so 0 needs no "not given"
    // meaning; for set, 0 is the level that follows the default. inspect, probe and render keep
    // their --level elsewhere, starting from a negative value where that has to be told apart.
    int level = 0;
    std::string service;
    std::string file;
    std::string endpoint;
    // Empty means an ordinary render that writes files. Both run_render_command and the write
    // access check in run decide by this, so they have to keep reading it the same way.
    std::string render_service;  // render --stdout
    int render_level = -1;       // render --level; negative: the service's own
    int timeout_seconds = 120;
    JoinOptions join;
    bool apply = false;  // set, set-default --apply
    bool all = false;    // apply --all
};

// Ties a subcommand to the function that carries it out. The app owns the CLI::App that the
// pointer refers to, so a Command must not be used after the app is gone.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

CLI::App* add_command(CLI::App& app, std::vector<Command>& commands, const char* name,
                      const char* description, std::function<int()> run) {
    // Registers the name with the parser and the function with the dispatch loop in one step; a
    // subcommand added without this would parse but never be run. The pointer is returned so that
    // the caller can attach arguments and options.
    CLI::App* command = app.add_subcommand(name, description);
    commands.push_back({command, std::move(run)});
    return command;
}

void add_json_flag(CLI::App* command, Arguments& arguments) {
    command->add_flag("--json", arguments.json, "Print a JSON document instead of text");
}

void add_service_argument(CLI::App* command, Arguments& arguments) {
    command->add_option("SERVICE", arguments.service, "A joined service's name")->required();
}

// LEVEL, as a word or a number; allow_follow_default admits default (0) as for a service.
void add_level_argument(CLI::App* command, Arguments& arguments, bool allow_follow_default) {
    // The word is transformed before CLI11 converts it to int. The placeholder text and the
    // validator get the same allow_follow_default, so the help offers what the parser accepts.
    command->add_option("LEVEL", arguments.level, level_choices(allow_follow_default))
        ->required()
        ->transform(level_validator(allow_follow_default));
}

// Declared ahead of its definition because add_apply_flag, just below, calls it.
void add_timeout_option(CLI::App* command, Arguments& arguments);

LevelChangeOptions level_change(const Arguments& arguments) {
    // Called from inside the command functions, after parsing, so it copies the values the user
    // gave. Called while the commands are being registered, it would copy the defaults.
    return LevelChangeOptions{arguments.apply, arguments.timeout_seconds};
}

// set and set-default change the store alone; with --apply they render and reload as apply does.
void add_apply_flag(CLI::App* command, Arguments& arguments) {
    command->add_flag("--apply", arguments.apply,
                      "Then render and reload as apply does (without it, nothing reaches the "
                      "services until apply)");
    add_timeout_option(command, arguments);
}

void add_level_commands(CLI::App& app, std::vector<Command>& commands, Arguments& arguments) {
    // The lambdas here capture by reference and run long after this function has returned. That
    // works because arguments refers to an object in run. A local variable of this function
    // captured the same way would dangle; the later functions that need their own options put them
    // in a shared_ptr and capture that by value.
    add_json_flag(add_command(app, commands, "status",
                              "Show the default level and every joined service: its name, display "
                              "name, own and effective level, template and reloader",
                              [&] { return run_status(arguments.json); }),
                  arguments);
    add_json_flag(add_command(app, commands, "get-default", "Show the default level",
                              [&] { return run_get_default(arguments.json); }),
                  arguments);
    CLI::App* set_default = add_command(app, commands, "set-default", "Set the default level",
                                        [&] { return run_set_default(arguments.level, level_change(arguments), arguments.json); });
    // The default level cannot be set to follow itself, so "default" is refused here, while set
    // below accepts it to put a service back on the default.
    add_level_argument(set_default, arguments, false);
    add_json_flag(set_default, arguments);
    add_apply_flag(set_default, arguments);
    CLI::App* get = add_command(app, commands, "get", "Show a service's effective level",
                                [&] { return run_get_service(arguments.service, arguments.json); });
    add_service_argument(get, arguments);
    add_json_flag(get, arguments);
    CLI::App* set = add_command(app, commands, "set", "Set a service's own level",
                                [&] { return run_set_service(arguments.service, arguments.level, level_change(arguments), arguments.json); });
    add_service_argument(set, arguments);
    add_level_argument(set, arguments, true);
    add_json_flag(set, arguments);
    add_apply_flag(set, arguments);
}

void add_timeout_option(CLI::App* command, Arguments& arguments) {
    // Shared by set, set-default, reload and apply, all through the same field. The help text
    // spells out 120 itself, so it has to be changed along with the initial value in Arguments.
    command
        ->add_option("--timeout", arguments.timeout_seconds,
                     "Stop a reloader that runs longer than SECONDS (default 120): SIGTERM to its "
                     "process group, SIGKILL 5 s later; what a reloader leaves running is ended "
                     "the same way")
        ->option_text("SECONDS")
        ->check(whole_seconds_validator(1, 86400));
}

int run_render_command(const Arguments& arguments) {
    // Naming a service is what selects printing over writing. A render_level still at -1 is passed
    // on as it is and stands for the service's own level.
    if (!arguments.render_service.empty())
        return run_render_to_stdout(arguments.render_service, arguments.render_level,
                                    arguments.json);
    return run_render(arguments.json);
}

void add_framework_commands(CLI::App& app, std::vector<Command>& commands, Arguments& arguments) {
    const char file_help[] =
        "A registration config (JSON, at most 1 MiB): a regular file, or - for standard input";
    CLI::App* join = add_command(app, commands, "join",
                                 "Join the services of a registration config",
                                 [&] { return run_join(arguments.file, arguments.join, arguments.json); });
    join->add_option("FILE", arguments.file, file_help)->required();
    // A callback, because the flag turns a setting off: its presence has to store false. Without
    // the flag, check_paths keeps the value JoinOptions gives it.
    join->add_flag_callback("--no-check", [&] { arguments.join.check_paths = false; },
                            "Join even when a mustache-path is not a readable regular file or a "
                            "reloader-path is not an executable file");
    join->add_flag_callback("--strict", [&] { arguments.join.strict = true; },
                            "Refuse a config with a member the library does not know (by default "
                            "a warning that names the member probably meant)");
    add_json_flag(join, arguments);
    CLI::App* leave = add_command(app, commands, "leave",
                                  "Remove the services of a registration config, or one joined "
                                  "service by name; says which server configuration still "
                                  "includes a removed rendered file",
                                  [&] { return run_leave(arguments.file, arguments.json); });
    leave->add_option("FILE|SERVICE", arguments.file,
                      std::string(file_help) + "; or the name of a joined service (no \"/\" in it), "
                      "left as its installed descriptor says")
        ->required();
    add_json_flag(leave, arguments);
    CLI::App* render = add_command(app, commands, "render",
                                   "Render every joined service's template for its effective level",
                                   [&] { return run_render_command(arguments); });
    // The option is kept in a variable because --level below names it in needs: a level without
    // --stdout is then a usage error, and an ordinary render uses every service's own effective
    // level.
    CLI::Option* to_stdout =
        render->add_option("--stdout", arguments.render_service,
                           "Print what SERVICE's template renders to and write nothing")
            ->option_text("SERVICE");
    render->add_option("--level", arguments.render_level,
                       "With --stdout: render for LEVEL instead of the service's own")
        ->option_text("LEVEL")
        ->transform(level_validator(false))
        ->needs(to_stdout);
    add_json_flag(render, arguments);
    CLI::App* reload = add_command(app, commands, "reload", "Run every installed reloader",
                                   [&] { return run_reload(arguments.timeout_seconds, arguments.json); });
    add_timeout_option(reload, arguments);
    add_json_flag(reload, arguments);
    CLI::App* apply = add_command(app, commands, "apply", "Render, then reload",
                                  [&] { return run_apply(arguments.timeout_seconds, arguments.all, arguments.json); });
    add_timeout_option(apply, arguments);
    apply->add_flag("--all", arguments.all,
                    "Reload every service; without it, only those whose rendered file changed "
                    "since their last reload or whose last reload failed (and every reloader that "
                    "belongs to no joined service)");
    add_json_flag(apply, arguments);
    add_json_flag(add_command(app, commands, "regen",
                              "Rebuild the service entries from the descriptor files",
                              [&] { return run_regen(arguments.json); }),
                  arguments);
}

// SERVICE, or --level LEVEL in its place: a level audited or shown without a joined service.
void add_service_or_level(CLI::App* command, Arguments& arguments, int& level, const char* what) {
    // SERVICE is not marked required, since --level can stand in for it. excludes makes CLI11
    // refuse both together; giving neither gets past the parser and is caught by
    // service_or_level_missing when the command runs.
    CLI::Option* service =
        command->add_option("SERVICE", arguments.service, "A joined service's name");
    command->add_option("--level", level, std::string("Instead of SERVICE: ") + what)
        ->option_text("LEVEL")
        ->transform(level_validator(false))
        ->excludes(service);
}

// The usage error of a command given neither SERVICE nor --level; 0 when one was given.
int service_or_level_missing(const char* command, const Arguments& arguments, int level) {
    // Relies on the callers starting level at a negative value: 0 or more counts as given. The
    // caller returns a non-zero result as the exit status without running the command.
    if (!arguments.service.empty() || level >= 0) return 0;
    std::cerr << "tls-profile: " << command << ": SERVICE or --level LEVEL is required; see "
              << "tls-profile help " << command << ".\n";
    return EXIT_USAGE;
}

void add_context_commands(CLI::App& app, std::vector<Command>& commands, Arguments& arguments) {
    add_json_flag(add_command(app, commands, "levels",
                              "List the levels: protocols, security level and DH group of each, "
                              "and the guidelines their lists follow",
                              [&] { return run_levels(arguments.json); }),
                  arguments);
    // The option below is bound to the int itself, so the int has to live on after this function
    // returns. The lambda's copy of the shared_ptr keeps it alive for as long as the command is
    // registered. -1 marks --level as not given.
    auto inspect_level = std::make_shared<int>(-1);
    CLI::App* inspect = add_command(
        app, commands, "inspect",
        "Show the server context a service (or a level) gets: protocols, security level, options, "
        "ciphers by protocol version, groups and DH size",
        [&arguments, inspect_level] {
            if (int status = service_or_level_missing("inspect", arguments, *inspect_level))
                return status;
            return run_context_report(arguments.service, arguments.json, *inspect_level);
        });
    add_service_or_level(inspect, arguments, *inspect_level, "show what LEVEL gives");
    add_json_flag(inspect, arguments);
    // Owned by the command's function, which outlives the parse.
    auto probe_options = std::make_shared<ProbeOptions>();
    CLI::App* probe = add_command(
        app, commands, "probe",
        "Handshake with a running endpoint at every protocol version, enumerate the cipher suites "
        "it accepts and check them, its groups and its DH group against a service's level (or a "
        "level)",
        [&arguments, probe_options] {
            if (int status = service_or_level_missing("probe", arguments, probe_options->level))
                return status;
            // Dereferencing without a test depends on the option above: HOST:PORT is required and
            // endpoint_validator has already parsed this same text. Loosening either one would
            // require a test here.
            return run_probe(*parse_endpoint(arguments.endpoint), arguments.service, *probe_options,
                             arguments.json);
        });
    probe->add_option("HOST:PORT", arguments.endpoint, "The endpoint to audit")
        ->required()
        ->check(endpoint_validator());
    add_service_or_level(probe, arguments, probe_options->level,
                         "audit the endpoint against LEVEL, no joined service needed");
    add_json_flag(probe, arguments);
    probe->add_option("--starttls", probe_options->starttls,
                      "Speak PROTOCOL up to its TLS upgrade before each handshake, as Protocols "
                      "below says")
        ->type_name("PROTOCOL")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return parse_starttls(text) ? std::string()
                                            : "unknown protocol '" + printable(text) +
                                                  "': use " + starttls_choices(", ");
            },
            ""));
    probe->add_option("--xmpp-domain", probe_options->xmpp_domain,
                      "With --starttls xmpp: the domain the XMPP stream asks for (default the "
                      "host of HOST:PORT)")
        ->type_name("DOMAIN");
    probe->footer(protocols_help() + "\n\n" + footer());
    // The default in the help is read from the options object, so it follows a change of the
    // initial value there. The limit for the whole probe is likewise worded from PROBE_TIMEOUTS.
    probe->add_option("--timeout", probe_options->timeout_seconds,
                      "Seconds that resolving the host (once per probe), connecting, each STARTTLS "
                      "reply and each handshake may take "
                      "(default " + seconds_text(probe_options->timeout_seconds) +
                          "); the whole probe ends within " +
                          std::to_string(static_cast<int>(PROBE_TIMEOUTS)) + " times that")
        ->type_name("SECONDS")
        ->check(seconds_validator(0.001, 3600));
    // ENDPOINT_OVERLAP is both the upper bound of the range and the number in the help, so the two
    // cannot drift apart.
    probe->add_option("--jobs", probe_options->jobs,
                      "Handshakes under way at once (default and most " +
                          std::to_string(ENDPOINT_OVERLAP) + "); 1 makes one after another")
        ->type_name("N")
        ->check(CLI::Range(1, ENDPOINT_OVERLAP));
}

void add_check_command(CLI::App& app, std::vector<Command>& commands, Arguments& arguments) {
    // Owned by the command's function, which outlives the parse.
    auto check_options = std::make_shared<CheckOptions>();
    CLI::App* check = add_command(
        app, commands, "check",
        "Check every joined service against its level: descriptor and data store agree, rendered "
        "file current, reloader runnable, DH file of the level's size, and the listed endpoints "
        "probed; changes nothing",
        [&arguments, check_options] {
            // The quiet flag taken from anywhere on the line lands in arguments, while this
            // command's own flag is bound to check_options. Either one is enough, and they are
            // joined here, at run time, because both hold their final values only after parsing.
            check_options->quiet = check_options->quiet || arguments.quiet;
            return run_check(*check_options, arguments.json);
        });
    check->add_option("--endpoints", check_options->endpoints_file,
                      "A JSON object (at most 1 MiB and " + std::to_string(MAX_LISTED_ENDPOINTS) +
                          " endpoints; - for standard input) that maps a service to its "
                          "endpoints, each HOST:PORT or SCHEME://HOST[:PORT] with SCHEME " +
                          scheme_list() + " (probe's Protocols), probed as probe does")
        ->type_name("FILE");
    check->add_option("--timeout", check_options->timeout_seconds,
                      "With --endpoints: seconds for each step of each probe (default " +
                          seconds_text(check_options->timeout_seconds) + ")")
        ->type_name("SECONDS")
        ->check(seconds_validator(0.001, 3600));
    check->add_option("--deadline", check_options->deadline_seconds,
                      "With --endpoints: seconds the whole check may take (default " +
                          seconds_text(check_options->deadline_seconds) +
                          "); a probe still running then is cut short, and the endpoints not "
                          "probed by then are reported as not reached")
        ->type_name("SECONDS")
        ->check(seconds_validator(0.001, 86400));
    // The range bounds the total over all endpoints. The smaller share for a single endpoint is
    // only described in this help text and is not checked by this option.
    check->add_option("--jobs", check_options->jobs,
                      "With --endpoints: handshakes under way at once over all endpoints (default " +
                          std::to_string(check_options->jobs) + "), and at most " +
                          std::to_string(ENDPOINT_OVERLAP) +
                          " with any one endpoint; 1 probes one handshake after another")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    check->add_flag("-q,--quiet", check_options->quiet,
                    "Print only the services that are not compliant, and nothing when all are");
    check->add_option("--verify-timeout", check_options->verify_timeout_seconds,
                      "Seconds each reloader's verify mode may take (default " +
                          seconds_text(check_options->verify_timeout_seconds) +
                          "); one that takes longer is stopped and its service is not compliant")
        ->type_name("SECONDS")
        ->check(seconds_validator(0.001, 3600));
    check->add_option("--prometheus", check_options->prometheus_file,
                      "Also write the verdict to FILE, atomically, in Prometheus's text format (for "
                      "node exporter's textfile collector)")
        ->type_name("FILE");
    CLI::Option* nagios = check->add_flag(
        "--nagios", check_options->nagios,
        "Print one status line with performance data, as a monitoring plugin, and exit 0 (OK), 2 "
        "(CRITICAL: a service is not compliant) or 3 (UNKNOWN: nothing could be checked)");
    add_json_flag(check, arguments);
    // get_option throws for a name that is not registered, so this has to stay after
    // add_json_flag. The two are exclusive because each claims standard output for its own format.
    nagios->excludes(check->get_option("--json"));
}

int usage_error(const std::string& sentence, bool as_json) {
    // With JSON the sentence goes out twice: as an "error" document on standard output for the
    // program reading it, and as plain text on standard error. The exit status is the same either
    // way.
    if (as_json) {
        Json::Value document(Json::objectValue);
        document["error"] = sentence;
        print_json(document);
    }
    std::cerr << "tls-profile: " << sentence << '\n';
    return EXIT_USAGE;
}

// Placeholders as the user types them: no type names, no "REQUIRED".
void use_plain_placeholders(CLI::App& app) {
    // Subcommands take over their parent's formatter when they are created, and they share the one
    // object, so labels set on the application hold for their help as well.
    app.get_formatter()->label("REQUIRED", "");
    for (const char* type : {"TEXT", "INT", "UINT", "FLOAT"}) app.get_formatter()->label(type, "");
}

// Everything the tool prints to standard output has reached it, or the status says not.
int output_checked(int status) {
    // Meant to wrap the status a command returns, after its last output. A write error replaces
    // even a success, so a script does not take a cut-off document for a complete one; without an
    // error the status passes through unchanged. It depends on watch_standard_output, which main
    // calls first.
    int error = standard_output_error();
    if (error == 0) return status;
    std::cerr << "tls-profile: cannot write to standard output: " << std::strerror(error) << ".\n";
    return EXIT_FAILED;
}

// A service that has not joined, given where its name is close to one that has: the sentence
// that names it ("did you mean nginx?"), before the command runs. Otherwise the command says what
// it says of a service that has not joined. Only for the commands whose document on failure is
// the service and the error (set adds "changed"); probe and render --stdout keep their own.
std::optional<std::string> unjoined_service_hint(const std::string& command,
                                                 const Arguments& arguments) {
    const std::string& service = arguments.service;
    // Returns before the store is read for commands without a service name and for those outside
    // the three listed, so they do not pay for a lookup.
    if (service.empty() || (command != "get" && command != "set" && command != "inspect"))
        return std::nullopt;
    const Json::Value services = qelmtls::DataStoreProvider().list_services();
    // A list that is not an object gives no names to compare with, so the command itself is left
    // to report what is wrong. A service that has joined needs no hint.
    if (!services.isObject() || services.isMember(service)) return std::nullopt;
    const std::string meant = closest_word(service, services.getMemberNames());
    if (meant.empty()) return std::nullopt;
    return "service " + printable(service) + " has not joined the framework; did you mean " +
           printable(meant) + "?";
}

int run(int argc, char** argv) {
    // The steps depend on their order: build the parser, take the common options off the line,
    // answer help, parse the remaining words, then check access and run the one command chosen.
    // Help and usage errors return before the log is opened and before any command function is
    // called.
    CLI::App app(DESCRIPTION, "tls-profile");
    // Comes before the subcommands are added because each copies its parent's footer when created.
    // probe then replaces its copy with its own, which is why that one repeats this text after the
    // protocol table.
    app.footer(footer());
    app.set_version_flag("--version", std::string("tls-profile ") + TLS_PROFILE_VERSION);
    // Exactly one subcommand is demanded. fallthrough lets a subcommand hand an option it does not
    // know to the application, and subcommands inherit that setting on creation, so it too has to
    // be set before they are added.
    app.require_subcommand(1);
    app.fallthrough();
    use_plain_placeholders(app);
    // The options and the command functions registered below hold references to this object, so it
    // has to stay in this scope until the chosen command has returned.
    Arguments arguments;
    app.add_flag("-v,--verbose", arguments.verbose,
                 "Also show the library's own log lines here (they always go to the system log)");
    // Taken off the command line wherever they stand (take_common_options); here for the help.
    app.add_flag("--json", arguments.json,
                 "Print a JSON document instead of text (any command, anywhere on the line)");
    app.add_flag("-q,--quiet", arguments.quiet,
                 "Print only what is wrong, for any command: failures and warnings on standard "
                 "error, and for probe and check what differs or is not compliant; the exit "
                 "status tells the result. A --json document and render --stdout's text, asked "
                 "for by name, are still printed");
    // Bound to no variable: the value in use comes from CommonOptions and goes to
    // set_color_choice.
    app.add_option("--color", "Colour the verdicts: auto (on a terminal, unless NO_COLOR is set), "
                              "always or never")
        ->option_text("WHEN");
    std::vector<Command> commands;
    add_level_commands(app, commands, arguments);
    add_framework_commands(app, commands, arguments);
    add_context_commands(app, commands, arguments);
    add_check_command(app, commands, arguments);
    CommonOptions common;
    std::vector<std::string> words;
    std::string common_error;
    // Splits the line into the common options and the remaining words. Even when this fails,
    // common.json is consulted, so a --json noticed by then still shapes the error.
    if (!take_common_options(argc, argv, common, words, common_error))
        return usage_error(common_error, common.json);
    // The command functions read arguments, not common, so the values are copied over here. Colour
    // and quiet are set at the same point, before any help text or command prints.
    arguments.json = common.json;
    arguments.verbose = common.verbose;
    arguments.quiet = common.quiet;
    set_color_choice(common.color);
    set_quiet(common.quiet);
    // Bare, the tool shows where the host stands, as git status does.
    if (words.empty()) words.push_back("status");
    // help is handled as a plain word and is not registered as a subcommand. "help set" asks for
    // the text of set, "help" alone passes an empty name for the application's own text, and a
    // third word as in "help set get" is refused with "get" named.
    if (words[0] == "help") {
        const std::string command = words.size() > 1 ? words[1] : std::string();
        const std::string text = help_text(app, command, output_width());
        if (words.size() > 2)
            return usage_error("help: unexpected argument '" + printable(words[2]) +
                                   "'; see tls-profile --help.",
                               common.json);
        // An empty text means there is no such command. An ExtrasError is made up for it so that
        // usage_sentence, which words the parser's errors, words this one too.
        if (text.empty())
            return usage_error(usage_sentence(app, CLI::ExtrasError(std::vector<std::string>{}),
                                              {command}),
                               common.json);
        std::cout << text;
        return output_checked(EXIT_OK);
    }
    // These pointers lead into the strings held by words, so words must not grow or be altered
    // until the parse is over: a reallocation would leave them dangling. argv[0] takes the program
    // name's place, which CLI11 skips.
    std::vector<char*> parsed_argv{argv[0]};
    for (std::string& word : words) parsed_argv.push_back(word.data());
    try {
        app.parse(static_cast<int>(parsed_argv.size()), parsed_argv.data());
    } catch (const CLI::ParseError& error) {
        // CLI11 reports a request for help by throwing, so it arrives here among the errors. It is
        // answered with the tool's own help_text, at the width of the output, and ends in success.
        if (dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr ||
            dynamic_cast<const CLI::CallForAllHelp*>(&error) != nullptr) {
            std::string command;
            // The exception does not say whose help was wanted, so the first word that has a help
            // text of its own decides: "set --help" finds set, and "--help" alone finds none and
            // shows the application's help. The width of 80 has no effect on the result, as the
            // text is only tested for being empty.
            for (const std::string& word : words)
                if (!help_text(app, word, 80).empty() && word != "help") {
                    command = word;
                    break;
                }
            std::cout << help_text(app, command, output_width());
            return output_checked(EXIT_OK);
        }
        // Version comes through here too, with exit code 0.
        if (error.get_exit_code() == 0) return output_checked(app.exit(error));
        return usage_error(usage_sentence(app, error, words), common.json);
    }
    // The library reports to the system log only; by default the tool speaks in its own words, and
    // with --verbose it shows the library's lines too, escaped (library_log.hpp).
    openlog("tls-profile", 0, LOG_USER);
    echo_library_log(arguments.verbose);
    for (const Command& command : commands) {
        // The parser has accepted exactly one subcommand, so a single entry passes this test and
        // each path below it returns. The order in which the commands were registered does not
        // matter.
        if (!command.app->parsed()) continue;
        // Asked before the command starts, so a refusal leaves nothing half done. The second
        // argument is true unless render was given --stdout, which lets render be judged by
        // whether it is going to write. The refusal goes through Report and so follows --json.
        if (std::optional<std::string> denied = write_denied(command.app->get_name(),
                                                             arguments.render_service.empty())) {
            Report report(arguments.json);
            report.failure(*denied);
            return output_checked(finish(report));
        }
        // Comes after the access check, so a user who may not run the command hears that first and
        // not a remark on spelling.
        if (std::optional<std::string> sentence =
                unjoined_service_hint(command.app->get_name(), arguments)) {
            Report report(arguments.json);
            report.document["service"] = arguments.service;
            // set's document says whether the level changed even when it fails, so a reader of the
            // JSON finds the member here as well.
            if (command.app->get_name() == "set") report.document["changed"] = false;
            report.failure(*sentence);
            return output_checked(finish(report));
        }
        // The command has to finish before the output is checked, since only then has it written
        // everything.
        return output_checked(command.run());
    }
    // Not reached in practice, as parsing fails unless one subcommand was given; it gives the
    // function a defined result all the same.
    return EXIT_USAGE;
}

}  // namespace
}  // namespace tls_profile

int main(int argc, char** argv) {
    // An ignored SIGCHLD, inherited from the caller, would lose every reloader's exit status.
    signal(SIGCHLD, SIG_DFL);
    // Has to come before run, which asks at its end whether standard output failed.
    tls_profile::watch_standard_output();
    // Starts as a failure and is overwritten only when run returns, so an exception caught below
    // ends the process with EXIT_FAILED without either handler setting it.
    int status = tls_profile::EXIT_FAILED;
    try {
        status = tls_profile::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tls-profile: internal error: " << error.what() << ".\n";
    } catch (...) {
        std::cerr << "tls-profile: internal error.\n";
    }
    // Runs after a caught exception as well, because both handlers fall through to here.
    closelog();
    return status;
}
