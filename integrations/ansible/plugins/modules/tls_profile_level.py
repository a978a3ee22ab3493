#!/usr/bin/python
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: tls_profile_level
short_description: Set the host's default TLS profile level and the levels of joined services
description:
  - Sets the default level and the own levels of joined services with C(tls-profile set-default)
    and C(tls-profile set), only where the level differs from what C(tls-profile status --json)
    reports.
  - A level change writes only the data store. Services pick it up when the templates are
    rendered and the reloaders run, which M(qelm.tls_profile.tls_profile_apply) does.
version_added: "1.0.0"
options:
  default:
    description:
      - The default level, C(modern), C(intermediate), C(old) or C(1), C(2), C(3).
    type: raw
  services:
    description:
      - The own level of each named service, which must have joined. Besides the default's
        words, C(default) (C(0)) lets the service follow the default level.
    type: dict
    default: {}
notes:
  - Supports check mode and diff mode; the diff shows the default level and every service's
    effective level before and after.
  - A level word this module does not know is passed to the tool unchanged, so that the task fails
    with the tool's own sentence; in check mode, which runs no changing command, such a word fails
    the task with this module's sentence instead.
  - A service that has not joined fails the task before any level is changed.
extends_documentation_fragment:
  - qelm.tls_profile.tool
author:
  - libqelmtls developers (@maintainers)
'''

EXAMPLES = r'''
- name: Modern by default, the legacy mail relay stays old
  qelm.tls_profile.tls_profile_level:
    default: modern
    services:
      mail-relay: old
      web: default
'''

RETURN = r'''
status:
  description:
    - The document of C(tls-profile status --json) after the change (in check mode, before).
  returned: always
  type: dict
  sample:
    default-level: 1
    default-level-name: modern
    services:
      - current-level: 0
        display-name: Web server
        effective-level: 1
        effective-level-name: modern
        mustache-path: /usr/share/web/tls.conf.mustache
        reloader-path: /usr/sbin/web-reload
        service: web
commands:
  description:
    - Every changing command the module ran, with its words, exit status, output and JSON document
      (C(json)), which holds the level that C(set-default) or C(set) stored.
  returned: always
  type: list
  elements: dict
'''

import functools

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qelm.tls_profile.plugins.module_utils.tls_profile import (
    FOLLOW_DEFAULT_WORD, LEVEL_NUMBERS, TOOL_OPTION, level_number, levels_diff, run_module,
    services_by_name, with_default_level, with_service_level)


class LevelChange:
    """One tls-profile command that sets a level; level is None for a word only the tool judges."""

    def __init__(self, command, arguments, level, predict):
        self.command = command
        self.arguments = arguments
        self.level = level
        self.predict = predict


def default_change(word, status):
    if word is None:
        return []
    level = level_number(word, follow_default_allowed=False)
    if level is not None and level == status.get('default-level'):
        return []
    return [LevelChange(['set-default'], [str(word)], level,
                        functools.partial(with_default_level, level=level))]


def service_changes(levels, status, tool):
    joined = services_by_name(status)
    changes = []
    for service in sorted(levels):
        if service not in joined:
            tool.service_sentence(service)
        word = levels[service]
        level = level_number(word, follow_default_allowed=True)
        if level is not None and level == joined.get(service, {}).get('current-level'):
            continue
        predict = functools.partial(with_service_level, service=service, level=level)
        changes.append(LevelChange(['set'], [service, str(word)], level, predict))
    return changes


def unknown_word_failure(module, change):
    words = sorted(LEVEL_NUMBERS) + [str(n) for n in sorted(LEVEL_NUMBERS.values())]
    module.fail_json(msg="level '%s' is none of %s (or %s for a service); check mode does not ask "
                         "tls-profile about other words" % (change.arguments[-1], ', '.join(words),
                                                            FOLLOW_DEFAULT_WORD))


def set_levels(module, tool):
    before = tool.status()
    changes = (default_change(module.params['default'], before) +
               service_changes(module.params['services'], before, tool))
    # A word the tool refuses fails before any other level has changed.
    changes.sort(key=lambda change: change.level is not None)
    if module.check_mode:
        after = before
        for change in changes:
            if change.level is None:
                unknown_word_failure(module, change)
            after = change.predict(after)
        return dict(changed=bool(changes), status=before, diff=levels_diff(before, after))
    for change in changes:
        tool.change(change.command, change.arguments)
    after = tool.status() if changes else before
    return dict(changed=after != before, status=after, diff=levels_diff(before, after))


def main():
    module = AnsibleModule(
        argument_spec=dict(default=dict(type='raw'),
                           services=dict(type='dict', default={}),
                           tool=TOOL_OPTION),
        supports_check_mode=True)
    run_module(module, set_levels)


if __name__ == '__main__':
    main()
