#!/usr/bin/env python3
"""Runs moto's server (what moto_server runs) with one repair for the tests' own image file.

moto 5.2.1 turns each image's "creation_date" of MOTO_AMIS_PATH into a datetime in place when it
loads the images, so the reload that POST /moto-api/reset triggers fails on its own earlier
result. Handing each load a fresh copy of the file's entries keeps resets working.
"""
import copy
import sys

import moto.ec2.models.amis as amis


class FreshCopies(list):
    def __iter__(self):
        return iter(copy.deepcopy(list(super().__iter__())))


amis.AMIS = FreshCopies(amis.AMIS)

from moto.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
