#!/usr/bin/python
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: tls_profile_apply
short_description: Render the joined services' TLS configuration and run their reloaders
description:
  - Renders every joined service's template for its effective level with C(tls-profile render)
    and, when a rendered file's content changed, runs every reloader with C(tls-profile reload).
  - The task reports a change when the content of a rendered configuration file changed (or a
    file was made); a render that writes the same content again is no change, and then no reloader
    runs.
version_added: "1.0.0"
options:
  config_dir:
    description:
      - The directory of the rendered configuration files, C(SERVICE.conf) for each service with a
        template. Give it only for a build of the tool whose compiled-in paths lie elsewhere.
    type: path
    default: /usr/qelm/etc/security-profile/tls-profile/config
  reload:
    description:
      - Whether to run the reloaders after a rendered file changed.
    type: bool
    default: true
  tool:
    description:
      - The C(tls-profile) program, a name looked up on C(PATH) or a path.
    type: str
    default: tls-profile
notes:
  - Supports diff mode, which shows the rendered files before and after.
  - Supports check mode, which renders nothing. As this tool renders only into the files
    themselves, check mode reports a change whenever a joined service has a template.
author:
  - libqelmtls developers
'''

EXAMPLES = r'''
- name: Bring the services' TLS configuration up to the levels
  qelm.tls_profile.tls_profile_apply:
'''

RETURN = r'''
rendered:
  description: The services whose rendered configuration file changed.
  returned: always
  type: list
  elements: str
reloaded:
  description: Whether the reloaders ran.
  returned: always
  type: bool
status:
  description: The document of C(tls-profile status --json).
  returned: always
  type: dict
commands:
  description:
    - Every changing command the module ran, with its words, exit status, output and, where the
      tool printed one, its JSON document (C(json)).
  returned: always
  type: list
  elements: dict
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qelm.tls_profile.plugins.module_utils.tls_profile import (
    TOOL_OPTION, run_module)

CONFIG_DIR = '/usr/qelm/etc/security-profile/tls-profile/config'
RENDERED_FILE_SUFFIX = '.conf'


def file_text(path):
    try:
        with open(path, 'rb') as rendered:
            return rendered.read().decode('utf-8', 'replace')
    except (IOError, OSError):
        return None


def rendered_files(config_dir, status):
    """The present content (None: no file) of every joined service's rendered file, by service."""
    return dict((entry['service'],
                 file_text(os.path.join(config_dir, entry['service'] + RENDERED_FILE_SUFFIX)))
                for entry in status.get('services', [])
                if isinstance(entry, dict) and entry.get('mustache-path') is not None)


def file_diffs(config_dir, before, after, services):
    diffs = []
    for service in services:
        path = os.path.join(config_dir, service + RENDERED_FILE_SUFFIX)
        diffs.append(dict(before_header=path, after_header=path, before=before.get(service) or '',
                          after=after.get(service) or ''))
    return diffs


def apply_levels(module, tool):
    config_dir = module.params['config_dir']
    status = tool.status()
    before = rendered_files(config_dir, status)
    result = dict(status=status, reloaded=False)
    if module.check_mode:
        module.warn('tls-profile renders only into the configuration files themselves; check mode '
                    'reports a change for every service with a template')
        result.update(changed=bool(before), rendered=sorted(before))
        return result
    tool.change(['render'])
    after = rendered_files(config_dir, status)
    changed = sorted(service for service in after if after[service] != before.get(service))
    if changed and module.params['reload']:
        tool.change(['reload'])
        result['reloaded'] = True
    result.update(changed=bool(changed), rendered=changed,
                  diff=file_diffs(config_dir, before, after, changed))
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(config_dir=dict(type='path', default=CONFIG_DIR),
                           reload=dict(type='bool', default=True),
                           tool=TOOL_OPTION),
        supports_check_mode=True)
    run_module(module, apply_levels)


if __name__ == '__main__':
    main()
