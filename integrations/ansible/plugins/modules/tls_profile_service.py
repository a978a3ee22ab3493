#!/usr/bin/python
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: tls_profile_service
short_description: Join services to the host's TLS profile framework or remove them
description:
  - Joins the services of a registration config on the managed host with C(tls-profile join), or
    removes them with C(tls-profile leave).
  - C(state=joined) joins when a service of the config has not joined, or has joined with another
    display name, template or reloader than the config names (as C(tls-profile status --json)
    shows them); otherwise nothing runs. A joined service keeps its own level when it joins again.
  - C(state=left) leaves when any service of the config has joined; otherwise nothing runs.
version_added: "1.0.0"
options:
  config:
    description:
      - Path of the registration config on the managed host, a JSON document with the array
        C(services) (each with C(service), C(display-name) and optionally C(mustache-path) and
        C(reloader-path)) and the optional boolean C(system-service).
    type: path
    required: true
  state:
    description:
      - Whether the config's services are to be joined or to have left.
    type: str
    choices: [joined, left]
    default: joined
  check_paths:
    description:
      - Whether the tool refuses to join a service whose C(mustache-path) is not a readable file or
        whose C(reloader-path) is not an executable one. C(false) joins such a service (its
        template may be installed later); C(tls-profile join --no-check).
    type: bool
    default: true
notes:
  - Supports check mode and diff mode; the diff shows the default level and every service's
    effective level before and after.
  - The tool validates the config; a task it refuses fails with the tool's sentences, and the
    result's C(json.problems) names each wrong member. When the module itself cannot read the
    config, the tool is asked (outside check mode).
  - A config that is not a regular file (a directory, a FIFO, a device) or is larger than 1 MiB,
    the tool's limit, fails the task in check mode too, with the sentence the tool would give; the
    module never opens anything but a regular file for reading, and never reads more than the
    limit.
  - Other members of the config, such as C(system-service) or C(display-name-i18n), do not appear
    in C(tls-profile status) and so are not compared; change a service's display name or paths
    along with them, or leave and join.
extends_documentation_fragment:
  - qelm.tls_profile.tool
author:
  - libqelmtls developers (@maintainers)
'''

EXAMPLES = r'''
- name: Install the web server's registration config
  ansible.builtin.copy:
    src: web-tls-profile.json
    dest: /etc/web/tls-profile.json
    mode: "0644"

- name: Join the web server
  qelm.tls_profile.tls_profile_service:
    config: /etc/web/tls-profile.json
    state: joined
'''

RETURN = r'''
status:
  description:
    - The document of C(tls-profile status --json) after the change (in check mode, before).
  returned: always
  type: dict
services:
  description: The service names the registration config lists.
  returned: when the module could read the config
  type: list
  elements: str
commands:
  description:
    - Every changing command the module ran, with its words, exit status, output and JSON document
      (C(json)); for C(join) the services C(joined) and the C(problems), for C(leave) the services
      C(removed) and C(not-joined).
  returned: always
  type: list
  elements: dict
'''

import copy
import errno
import json
import os
import stat

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qelm.tls_profile.plugins.module_utils.tls_profile import (
    TOOL_OPTION, levels_diff, run_module, services_by_name)

# The tool's limit for a registration config (tools/json_text.hpp, MAX_DOCUMENT_BYTES).
MAX_CONFIG_BYTES = 1 << 20

# The members of a service that tls-profile status shows, as the registration config names them.
SHOWN_MEMBERS = ('display-name', 'mustache-path', 'reloader-path')


class UnusableConfig(Exception):
    """A config that the tool refuses too: not a regular file, or larger than its limit."""


def open_regular_file(path):
    """A descriptor open for reading on path, which must be a regular file.

    An O_PATH descriptor is fstat-ed first and the same file is then opened through
    /proc/self/fd, never by its path again: a FIFO or device is never opened for reading (a FIFO
    would hold the task, even in check mode, and opening a device can act on it), and a link
    flipped in between changes nothing."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    located = os.open(path, os.O_PATH | os.O_CLOEXEC)
    try:
        mode = os.fstat(located).st_mode
        if stat.S_ISDIR(mode):
            raise UnusableConfig('cannot read %s: %s' % (path, os.strerror(errno.EISDIR)))
        if not stat.S_ISREG(mode):
            raise UnusableConfig('cannot read %s: not a regular file' % path)
        return os.open('/proc/self/fd/%d' % located, flags)
    finally:
        os.close(located)


def read_capped(path):
    """The text of the regular file path, at most MAX_CONFIG_BYTES, as the tool reads it."""
    descriptor = open_regular_file(path)
    try:
        chunks, size = [], 0
        # One byte over the limit tells a file at the limit from a larger one; a file that grows
        # while it is read is cut there, never read on without bound.
        while size <= MAX_CONFIG_BYTES:
            chunk = os.read(descriptor, MAX_CONFIG_BYTES + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    finally:
        os.close(descriptor)
    if size > MAX_CONFIG_BYTES:
        raise UnusableConfig('%s is larger than %d MiB' % (path, MAX_CONFIG_BYTES >> 20))
    return b''.join(chunks)


def read_config(path):
    """The services of a registration config, or None when it is not one this module can read;
    raises UnusableConfig for a file the tool would refuse to read too."""
    try:
        document = json.loads(read_capped(path).decode('utf-8'))
    except (IOError, OSError, ValueError):
        return None
    services = document.get('services') if isinstance(document, dict) else None
    if not isinstance(services, list) or not all(
            isinstance(s, dict) and isinstance(s.get('service'), str) for s in services):
        return None
    return services


def shown_as_in_status(service):
    display_name = service.get('display-name')
    shown = {'display-name': display_name if isinstance(display_name, str) else ''}
    for member in ('mustache-path', 'reloader-path'):
        # The status shows a path the descriptor lacks, or leaves empty, as null.
        shown[member] = service.get(member) or None
    return shown


def needs_join(services, joined):
    for service in services:
        entry = joined.get(service['service'])
        if entry is None:
            return True
        if shown_as_in_status(service) != dict((m, entry.get(m)) for m in SHOWN_MEMBERS):
            return True
    return False


def predicted_status(before, services, state):
    after = copy.deepcopy(before)
    names = [service['service'] for service in services]
    if state == 'left':
        after['services'] = [e for e in after['services'] if e.get('service') not in names]
        return after
    joined = services_by_name(after)
    for service in services:
        entry = joined.get(service['service'])
        if entry is None:
            entry = {'service': service['service'], 'current-level': 0,
                     'effective-level': after.get('default-level'),
                     'effective-level-name': after.get('default-level-name')}
            after['services'].append(entry)
            joined[service['service']] = entry
        entry.update(shown_as_in_status(service))
    after['services'].sort(key=lambda e: e.get('service'))
    return after


def change_membership(module, tool):
    path, state = module.params['config'], module.params['state']
    before = tool.status()
    try:
        services = read_config(path)
    except UnusableConfig as unusable:
        # The tool would refuse the file with the same words; check mode fails alike.
        module.fail_json(msg=str(unusable), status=before)
    result = dict(status=before)
    if services is None:
        if module.check_mode:
            module.fail_json(msg='%s is not a registration config this module can read; check mode '
                                 'does not ask tls-profile' % path, status=before)
        command = 'join' if state == 'joined' else 'leave'
    else:
        result['services'] = [service['service'] for service in services]
        joined = services_by_name(before)
        if state == 'joined':
            command = 'join' if needs_join(services, joined) else None
        else:
            command = 'leave' if any(s['service'] in joined for s in services) else None
    if command is None:
        result.update(changed=False, diff=levels_diff(before, before))
        return result
    if module.check_mode:
        after = predicted_status(before, services, state)
        result.update(changed=True, diff=levels_diff(before, after))
        return result
    no_check = ['--no-check'] if command == 'join' and not module.params['check_paths'] else []
    tool.change([command] + no_check, [path])
    after = tool.status()
    result.update(changed=True, status=after, diff=levels_diff(before, after))
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(config=dict(type='path', required=True),
                           state=dict(type='str', choices=['joined', 'left'], default='joined'),
                           check_paths=dict(type='bool', default=True),
                           tool=TOOL_OPTION),
        supports_check_mode=True)
    run_module(module, change_membership)


if __name__ == '__main__':
    main()
