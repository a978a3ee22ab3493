#!/usr/bin/python
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: tls_profile_check
short_description: Check that every joined service serves what its TLS profile level asks for
description:
  - Runs C(tls-profile check --json), which checks every joined service's descriptor, rendered
    configuration file, reloader and DH file, and probes the endpoints an endpoints file lists,
    and returns its verdicts.
  - The task fails with the tool's sentence when a service is not compliant, unless
    C(fail_on_not_compliant=false), which only reports. It fails in any case when the tool cannot
    check (an endpoints file it cannot use, a data store it cannot load, a wrong option).
  - Changes nothing on the managed host and never reports a change.
version_added: "1.0.0"
options:
  endpoints:
    description:
      - Path of an endpoints file on the managed host, a JSON object that maps a joined service to
        a list of its endpoints, each C(HOST:PORT), C(smtp://HOST:PORT) or C(imap://HOST:PORT);
        C(tls-profile check --endpoints). Each endpoint is probed against the service's level.
      - Without it no endpoint is probed.
    type: path
  timeout:
    description:
      - Seconds for each step of each probe; C(tls-profile check --timeout). The tool's default
        is 5 seconds.
      - C(nan) and C(inf) fail the task before the tool runs; the tool judges every finite value
        (0 and values out of its range fail with its sentence).
    type: float
  fail_on_not_compliant:
    description:
      - Whether a service that is not compliant fails the task. C(false) only reports; the task
        succeeds with the verdicts, and the tool's sentence is a warning.
    type: bool
    default: true
notes:
  - Supports check mode, in which it runs as well, since it changes nothing.
  - Diff mode shows nothing; nothing changes.
extends_documentation_fragment:
  - qelm.tls_profile.tool
author:
  - libqelmtls developers (@maintainers)
'''

EXAMPLES = r'''
- name: Every service is what its level asks for, or the play stops here
  qelm.tls_profile.tls_profile_check:

- name: Probe the web server too, and only report
  qelm.tls_profile.tls_profile_check:
    endpoints: /etc/tls-profile/endpoints.json
    timeout: 2
    fail_on_not_compliant: false
  register: tls_check

- name: Show the services that are not compliant
  ansible.builtin.debug:
    msg: "{{ tls_check.verdicts['not-compliant'] }}"
  when: not tls_check.compliant
'''

RETURN = r'''
compliant:
  description: Whether every joined service is compliant.
  returned: when the tool checked
  type: bool
verdicts:
  description:
    - The document of C(tls-profile check --json) - C(compliant), C(services-checked),
      C(not-compliant) (names) and C(services), one object per service with its C(descriptor),
      C(rendered), C(reloader), C(dh) and C(endpoints) checks, each with C(status), C(ok),
      C(message) and C(path).
  returned: when the tool checked
  type: dict
  sample:
    compliant: false
    not-compliant: [web]
    services-checked: 1
    services:
      - service: web
        effective-level: 3
        effective-level-name: old
        compliant: false
        rendered:
          status: stale
          ok: false
          message: its rendered file /usr/qelm/etc/security-profile/tls-profile/config/web.conf is
            not what its template /usr/share/web/tls.conf.mustache renders to for old (3)
          path: /usr/qelm/etc/security-profile/tls-profile/config/web.conf
endpoints_unreachable:
  description:
    - Whether all that made services not compliant is endpoints that could not be reached or did
      not speak TLS (the tool's exit status 3); false when a difference was found.
  returned: when the tool checked
  type: bool
msg:
  description: The tool's sentence when a service is not compliant.
  returned: when a service is not compliant
  type: str
  sample: "1 of 1 service is not compliant: web."
commands:
  description: Every changing command the module ran; always empty, C(check) changes nothing.
  returned: always
  type: list
  elements: dict
'''

import math

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qelm.tls_profile.plugins.module_utils.tls_profile import (
    TOOL_OPTION, ToolFailure, run_module)

# Exit status of check when it checked and found a service that is not compliant (or could not
# load the data store, which prints an error document instead of verdicts).
NOT_COMPLIANT = 1
# Exit status of check when all it found wrong is endpoints that could not be reached (or did not
# speak TLS): the services are not compliant for that alone.
UNREACHABLE = 3


def seconds(value):
    # 5.0 is passed as 5, so that the tool's sentence about it names what the task wrote.
    return str(int(value)) if value == int(value) else repr(value)


def check_options(module):
    endpoints, timeout = module.params['endpoints'], module.params['timeout']
    if endpoints == '-':
        module.fail_json(msg="endpoints names a file on the managed host; '-' (standard input) is "
                             "not one")
    # "nan" and "inf" are floats to Ansible but no deadline, and no word the tool should be
    # trusted to refuse; a finite value is passed on for the tool to judge its range.
    if timeout is not None and not math.isfinite(timeout):
        module.fail_json(msg='timeout must be a finite number of seconds, not %r' % timeout)
    options = []
    if endpoints is not None:
        options.append('--endpoints=' + endpoints)
    if timeout is not None:
        options.append('--timeout=' + seconds(timeout))
    return options


def is_verdicts(document):
    return isinstance(document, dict) and isinstance(document.get('compliant'), bool)


def check_services(module, tool):
    try:
        outcome = tool.run(['check'] + check_options(module))
    except ToolFailure as failure:
        if failure.outcome.rc not in (NOT_COMPLIANT, UNREACHABLE) or \
                not is_verdicts(failure.outcome.document):
            raise
        outcome = failure.outcome
    verdicts = outcome.document
    if not is_verdicts(verdicts):
        raise ToolFailure(outcome.printed_no_document())
    result = dict(compliant=verdicts['compliant'], verdicts=verdicts,
                  endpoints_unreachable=outcome.rc == UNREACHABLE)
    if not verdicts['compliant']:
        if module.params['fail_on_not_compliant']:
            tool.fail(ToolFailure(outcome), **result)
        result['msg'] = outcome.sentence()
        module.warn(result['msg'])
    result['changed'] = False
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(endpoints=dict(type='path'),
                           timeout=dict(type='float'),
                           fail_on_not_compliant=dict(type='bool', default=True),
                           tool=TOOL_OPTION),
        supports_check_mode=True)
    run_module(module, check_services)


if __name__ == '__main__':
    main()
