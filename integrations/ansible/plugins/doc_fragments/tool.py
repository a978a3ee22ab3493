# -*- coding: utf-8 -*-
# The option every module of the collection takes: which tls-profile program it runs.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  tool:
    description:
      - The C(tls-profile) program, a name looked up on C(PATH) or a path.
    type: str
    default: tls-profile
'''
