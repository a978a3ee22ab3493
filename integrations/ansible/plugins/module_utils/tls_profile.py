# Runs tls-profile on the managed host for the modules of this collection: every call goes
# through Tool, which returns the tool's own answer (exit status, output, JSON document) or raises
# ToolFailure carrying the tool's sentences.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import copy
import json

# The words tls-profile takes for a level. The tool stays the judge of a word: one missing here is
# handed to it unchanged, so that its own sentence reaches the user.
LEVEL_NUMBERS = {'modern': 1, 'intermediate': 2, 'old': 3}
FOLLOW_DEFAULT = 0
FOLLOW_DEFAULT_WORD = 'default'

TOOL_OPTION = dict(type='str', default='tls-profile')


def level_number(word, follow_default_allowed):
    """The level a word names, or None when the tool must judge the word itself."""
    words = dict(LEVEL_NUMBERS)
    words.update((str(number), number) for number in LEVEL_NUMBERS.values())
    if follow_default_allowed:
        words.update({FOLLOW_DEFAULT_WORD: FOLLOW_DEFAULT, str(FOLLOW_DEFAULT): FOLLOW_DEFAULT})
    return words.get(str(word))


def level_name(level):
    """The name of a level that level_number returned (not FOLLOW_DEFAULT)."""
    return [name for name, number in LEVEL_NUMBERS.items() if number == level][0]


SENTENCE_PREFIX = 'tls-profile: '


def last_document(stdout):
    # Reloaders print to the tool's standard output too, before the tool's one-line document.
    lines = stdout.strip().splitlines()
    try:
        document = json.loads(lines[-1]) if lines else None
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


class Outcome:
    """One run of the tool: its words, exit status, output and the JSON document it printed."""

    def __init__(self, program, words, rc, stdout, stderr):
        self.program = program
        self.words = words
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.document = last_document(stdout)

    def sentence(self):
        """The tool's failure sentences; a usage error has no document, only its line."""
        if self.document is not None and self.document.get('error'):
            return self.document['error']
        lines = [line for line in self.stderr.splitlines() if line.strip()]
        if lines:
            line = lines[-1]
            return line[len(SENTENCE_PREFIX):] if line.startswith(SENTENCE_PREFIX) else line
        return '%s %s exited with status %d' % (self.program, ' '.join(self.words), self.rc)

    def printed_no_document(self):
        """This run as a failure: the tool printed no JSON document where one was due."""
        return Outcome(self.program, self.words, self.rc or 1, self.stdout,
                       '%s %s printed no JSON document' % (self.program, ' '.join(self.words)))

    def as_result(self):
        result = dict(command=[self.program] + self.words, rc=self.rc, stdout=self.stdout,
                      stderr=self.stderr)
        if self.document is not None:
            result['json'] = self.document
        return result


class ToolFailure(Exception):
    def __init__(self, outcome):
        Exception.__init__(self, outcome.sentence())
        self.outcome = outcome


class Tool:
    """tls-profile as the module option "tool" names it, found on PATH unless a path is given."""

    def __init__(self, module):
        self.module = module
        tool = module.params['tool']
        self.path = tool if '/' in tool else module.get_bin_path(tool, required=True)
        self.outcomes = []

    def run(self, command, arguments=()):
        """Runs command (its name and options) with --json on arguments; a status other than 0
        raises ToolFailure."""
        # After "--" no argument is taken for an option: a level "--help" is refused, not obeyed.
        words = list(command) + ['--json'] + (['--'] + list(arguments) if arguments else [])
        # An argument list, and no expansion of "~" or "$NAME": a service name or path is passed on
        # exactly as given.
        rc, stdout, stderr = self.module.run_command([self.path] + words,
                                                     expand_user_and_vars=False)
        outcome = Outcome(self.path, words, rc, stdout, stderr)
        if rc != 0:
            raise ToolFailure(outcome)
        return outcome

    def change(self, command, arguments=()):
        """Runs a command that changes the host; its outcome is kept for the module's result."""
        try:
            outcome = self.run(command, arguments)
        except ToolFailure as failure:
            self.outcomes.append(failure.outcome.as_result())
            raise
        self.outcomes.append(outcome.as_result())
        return outcome

    def status(self):
        outcome = self.run(['status'])
        if outcome.document is None:
            raise ToolFailure(outcome.printed_no_document())
        return outcome.document

    def service_sentence(self, service):
        """The tool's own answer for a service: read-only, and a failure when it has not joined."""
        self.run(['get'], [service])

    def fail(self, failure, **members):
        """Fails the module with the tool's sentence; members are added to the result."""
        result = dict(members, **failure.outcome.as_result())
        # A command that failed changed nothing, but those before it did.
        changed = any(outcome['rc'] == 0 for outcome in self.outcomes)
        self.module.fail_json(msg=failure.outcome.sentence(), changed=changed,
                              commands=self.outcomes, **result)


def run_module(module, body):
    """Exits the module with body(module, tool)'s result, or fails it with the tool's sentence."""
    tool = Tool(module)
    try:
        result = body(module, tool)
    except ToolFailure as failure:
        tool.fail(failure)
    result['commands'] = tool.outcomes
    if not module._diff:
        result.pop('diff', None)
    module.exit_json(**result)


def services_by_name(status):
    return dict((entry.get('service'), entry) for entry in status.get('services', [])
                if isinstance(entry, dict))


def levels_view(status):
    """Levels as diff mode shows them: the default, then each service's effective level."""
    def described(number, name):
        return '%s (%s)' % (name, number)

    services = {}
    for name, entry in services_by_name(status).items():
        effective = described(entry.get('effective-level'), entry.get('effective-level-name'))
        services[name] = effective if entry.get('current-level') else 'default: ' + effective
    return {'default': described(status.get('default-level'), status.get('default-level-name')),
            'services': services}


def with_default_level(status, level):
    """The status a default level change would leave, for check mode."""
    after = copy.deepcopy(status)
    after['default-level'] = level
    after['default-level-name'] = level_name(level)
    for entry in after.get('services', []):
        if not entry.get('current-level'):
            entry['effective-level'] = level
            entry['effective-level-name'] = level_name(level)
    return after


def with_service_level(status, service, level):
    """The status a service level change would leave, for check mode."""
    after = copy.deepcopy(status)
    if level == FOLLOW_DEFAULT:
        effective, name = after.get('default-level'), after.get('default-level-name')
    else:
        effective, name = level, level_name(level)
    for entry in after.get('services', []):
        if entry.get('service') == service:
            entry['current-level'] = level
            entry['effective-level'] = effective
            entry['effective-level-name'] = name
    return after


def levels_diff(before, after):
    return dict(before=levels_view(before), after=levels_view(after))
