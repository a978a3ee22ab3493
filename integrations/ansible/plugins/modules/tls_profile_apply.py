#!/usr/bin/python
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: tls_profile_apply
short_description: Render the joined services' TLS configuration and run their reloaders
description:
  - Asks C(tls-profile render --stdout) what every joined service's template renders to for its
    effective level and compares that with the service's rendered configuration file. Where a file
    would change, renders every template with C(tls-profile render) and runs every reloader with
    C(tls-profile reload).
  - The task reports a change when the content of a rendered configuration file changes (or a
    file is made). When no file would change, nothing runs, nothing is written and no reloader
    runs.
version_added: "1.0.0"
options:
  reload:
    description:
      - Whether to run the reloaders after a rendered file changed.
    type: bool
    default: true
notes:
  - Supports check mode, which compares the same way and renders nothing.
  - Supports diff mode, which shows each rendered file that changes, before and after.
  - A template that cannot be rendered fails the task with the tool's sentence before any file is
    written, in check mode too.
extends_documentation_fragment:
  - qelm.tls_profile.tool
author:
  - libqelmtls developers (@maintainers)
'''

EXAMPLES = r'''
- name: Bring the services' TLS configuration up to the levels
  qelm.tls_profile.tls_profile_apply:
'''

RETURN = r'''
rendered:
  description: The services whose rendered configuration file changed (in check mode, would change).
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
    - Every changing command the module ran, with its words, exit status, output and its JSON
      document (C(json)); for C(render) one render outcome per service, for C(reload) one reload
      outcome per reloader.
  returned: always
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qelm.tls_profile.plugins.module_utils.tls_profile import (
    TOOL_OPTION, run_module)


def file_text(path):
    try:
        with open(path, 'rb') as rendered:
            return rendered.read().decode('utf-8')
    except (IOError, OSError, UnicodeDecodeError):
        return None


class Preview:
    """What a service's template renders to now, beside what its rendered file holds."""

    def __init__(self, document):
        self.service = document.get('service')
        self.path = (document.get('outcome') or {}).get('output')
        self.text = document.get('text')
        self.present = file_text(self.path) if self.path else None

    def changes(self):
        return self.text is not None and self.text != self.present

    def diff(self):
        return dict(before_header=self.path, after_header=self.path, before=self.present or '',
                    after=self.text)


def previews(tool, status):
    # A service without a template has nothing to render.
    return [Preview(tool.run(['render', '--stdout=' + entry['service']]).document)
            for entry in status.get('services', [])
            if isinstance(entry, dict) and entry.get('mustache-path') is not None]


def apply_levels(module, tool):
    status = tool.status()
    changing = [preview for preview in previews(tool, status) if preview.changes()]
    result = dict(changed=bool(changing), status=status, reloaded=False,
                  rendered=sorted(preview.service for preview in changing),
                  diff=[preview.diff() for preview in changing])
    if changing and not module.check_mode:
        tool.change(['render'])
        if module.params['reload']:
            tool.change(['reload'])
            result['reloaded'] = True
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(reload=dict(type='bool', default=True), tool=TOOL_OPTION),
        supports_check_mode=True)
    run_module(module, apply_levels)


if __name__ == '__main__':
    main()
