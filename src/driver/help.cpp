// `vorlu --help` and `vorlu help [COMMAND]`: every command with its options,
// the environment variables and the exit statuses, on standard output, in
// the layout of GNU tools. The same facts are in docs/vorlu.1 and the bash
// completion docs/vorlu.bash; tests/cli/help.py keeps the three in step.
#include <cstdio>
#include <string>
#include <string_view>

#include "driver/commands.hpp"

namespace vorlu::commands {
namespace {

// One entry per command: the overview prints usage and summary, and help COMMAND prints usage, the
// summary as a sentence, then details.
struct CommandHelp {
  std::string_view name;
  std::string_view usage;    // after "vorlu "
  std::string_view summary;  // one line for the overview
  std::string_view details;  // what `help COMMAND` adds: description and options
};

// The order of this table is the order of the overview's Commands list; find returns the first
// entry whose name matches.
constexpr CommandHelp kCommands[] = {
    {"launch", "launch [--cluster URL] FILE", "run a program on the actor runtime",
     "Lex, parse, check the permits of and compile FILE, then run it on the\n"
     "multi-threaded actor runtime. Standard output receives the program's\n"
     "transmit lines; standard error the failure lines. When standard error is\n"
     "a terminal, failures also show where in FILE they happened.\n"
     "\n"
     "Options:\n"
     "  --cluster URL       run the main actor here and spread spawned actors\n"
     "                      over the nodes joined to the NATS server at URL\n"
     "                      (nats://[user:password@]host:port or tls://...)\n"},
    {"compile", "compile FILE [OUTPUT]", "build a standalone executable",
     "Compile FILE and build a standalone executable at OUTPUT (by default the\n"
     "file's name without .vrl, in the current folder). The executable runs\n"
     "the program as launch does, without needing vorlu or the source.\n"},
    {"check", "check [--format text|json] [--deny-warnings] FILE", "check a program without running it",
     "Lex, parse, check the permits of and compile FILE; run nothing. Errors and\n"
     "warnings (unused variables and parameters, unreachable code, unused\n"
     "permits) are printed as FILE:LINE:COL: error|warning: MESSAGE.\n"
     "\n"
     "Options:\n"
     "  --format text|json  text on standard error (the default), or one JSON\n"
     "                      array on standard output\n"
     "  --deny-warnings     end with status 1 when there is any warning\n"},
    {"disasm", "disasm FILE", "list the instructions a program runs",
     "Lex, parse, check the permits of, compile and load FILE; run nothing.\n"
     "Print every instruction the interpreter will run, under a header for\n"
     "each function, method and closure (with the most values its operand\n"
     "stack holds): the address, the position FILE:LINE:COL, the depth of the\n"
     "operand stack before it (- unreachable, ? paths differ or run short),\n"
     "the instruction with its operands and, after =>, the form the\n"
     "interpreter runs there instead: a fused run of instructions, or a copy\n"
     "of the compare-and-jump a jump leads to (of ADDRESS). Failures are\n"
     "printed as by launch.\n"},
    {"fmt", "fmt [--check] FILE...", "format programs in the one Vorlu layout",
     "Rewrite each FILE in the canonical layout, keeping its comments; only\n"
     "white space changes. A file that does not parse is left as it is.\n"
     "\n"
     "Options:\n"
     "  --check             change nothing; print the files that would change\n"
     "                      and end with status 1 if there is any\n"},
    {"lsp", "lsp [--stdio]", "serve an editor over the language-server protocol",
     "Serve one editor on standard input and output with the language-server\n"
     "protocol (JSON-RPC, version 3.17): the diagnostics of check on every\n"
     "change, the outline, definitions, references, hover and completion of\n"
     ".vrl documents. Ends at the editor's exit request or the end of input.\n"
     "\n"
     "Options:\n"
     "  --stdio             talk over standard input and output, the only way\n"
     "                      there is (accepted for clients that pass it)\n"},
    {"node", "node --cluster URL [--name NAME]", "host actors of cluster programs",
     "Join the cluster on the NATS server at URL and host the actors that\n"
     "programs started with launch --cluster place here, until SIGTERM or\n"
     "SIGINT. Anyone holding the cluster's credentials can run code here.\n"
     "\n"
     "Options:\n"
     "  --cluster URL       the server: nats://[user:password@]host:port or tls://...\n"
     "  --name NAME         this node's name (letters, digits, - and _);\n"
     "                      by default the host name and process id\n"},
    {"help", "help [COMMAND]", "show this help, or a command's",
     "Print the overview of every command, or the usage and options of\n"
     "COMMAND, on standard output.\n"},
};

// Printed only in the overview; help COMMAND shows the exit statuses but not the environment.
constexpr std::string_view kEnvironment =
    "Environment:\n"
    "  VORLU_ALLOW_LOCAL_PEERS=1  let net.fetch and net.post connect to loopback,\n"
    "                             private and this machine's own addresses,\n"
    "                             refused otherwise\n"
    "  VORLU_CLUSTER_CREDS=FILE   the cluster's credentials for launch --cluster\n"
    "                             and node: user:password or a token\n"
    "  VORLU_PLACEMENT=spread     place spawned actors round-robin over the nodes\n";

// fmt and the driver return these numbers as kStatusUsage and kStatusNoInput, and help returns 64
// for an unknown command.
constexpr std::string_view kExitStatus =
    "Exit status:\n"
    "  0   success\n"
    "  1   a failure of the program, its checks or its build\n"
    "  64  a wrong command line\n"
    "  66  a source file that cannot be read\n";

// A linear search over the table that gives nullptr when no command has the name; help treats that
// as a usage error.
const CommandHelp* find(std::string_view name) {
  for (const CommandHelp& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Builds the whole text in one string and writes it with a single fputs.
void print_overview() {
  std::string out = "Usage: vorlu COMMAND [ARGUMENT]...\n       vorlu --help | --version\n";
  out += "Run, check, format and compile Vorlu programs.\n\nCommands:\n";
  for (const CommandHelp& c : kCommands) {
    std::string line = "  " + std::string(c.usage);
    // Pads to column 30 so the summaries line up: '  compile FILE [OUTPUT]' is 23 characters and
    // gets 7 spaces; a line already at 30 or more gets one space.
    line.append(line.size() < 30 ? 30 - line.size() : 1, ' ');
    // A line that ends past column 30 is rebuilt as the usage alone, with the summary on the next
    // line indented 30 spaces. The check usage goes this way, while '  launch [--cluster URL]
    // FILE' at 29 characters ends exactly at 30 and stays on one line.
    if (line.size() > 30) line = "  " + std::string(c.usage) + "\n" + std::string(30, ' ');
    out += line + std::string(c.summary) + "\n";
  }
  out += "\nOptions:\n  --help                      show this help and exit\n";
  out += "  --version                   print the version and exit\n\n";
  out += std::string(kEnvironment) + "\n" + std::string(kExitStatus);
  out += "\nRun 'vorlu help COMMAND' for a command's options; 'man vorlu' has it all.\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

// args[0] is the program and args[1] is help or --help, so args[2] is the command asked about; any
// later arguments are ignored.
int help(const std::vector<std::string>& args) {
  // With no command named, --help and help both print the overview and end with status 0.
  if (args.size() < 3) {
    print_overview();
    return 0;
  }
  const CommandHelp* c = find(args[2]);
  if (!c) {
    std::fprintf(stderr, "[X] No help for '%s'. Run 'vorlu --help' for the commands.\n", args[2].c_str());
    // 64 is the wrong-command-line status listed in kExitStatus.
    return 64;
  }
  std::string summary(c->summary);
  // Capitalises by ASCII arithmetic, which holds because every summary in the table begins with a
  // lowercase letter: 'run a program...' becomes 'Run a program...'.
  summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
  std::string out = "Usage: vorlu " + std::string(c->usage) + "\n" + summary + ".\n\n";
  // Each details text already ends in a newline, so the added one leaves a blank line before the
  // exit statuses.
  out += std::string(c->details) + "\n" + std::string(kExitStatus);
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace vorlu::commands
