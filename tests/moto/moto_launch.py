#!/usr/bin/env python3
"""Runs moto's server (what moto_server runs) with small repairs of moto 5.2.1, each written
against that version's source, where moto answers differently from EC2:

1. The tests' own image file: moto turns each image's "creation_date" of MOTO_AMIS_PATH into a
   datetime in place when it loads the images, so the reload that POST /moto-api/reset triggers
   fails on its own earlier result. Handing each load a fresh copy of the file's entries keeps
   resets working.
2. KeyFingerprint of an RSA key pair that CreateKeyPair makes: EC2 gives the SHA-1 of the private
   key in PKCS#8 DER form as colon-separated lower-case hex pairs (what `openssl pkcs8 -topk8
   -nocrypt -outform DER | openssl sha1 -c` prints); moto hashes the public key. The key pair
   stores the repaired value, so DescribeKeyPairs and its "fingerprint" filter agree with it.
   Imported keys and ed25519 keys keep moto's rule.
3. DescribeNetworkInterfaces filters "addresses.association.public-ip" and
   "association.public-ip": the interface's public address (the Elastic IP associated with it,
   or its own public address), where moto raises FilterNotImplementedError.
4. An Elastic IP associated through a network interface names the instance that interface is
   attached to as InstanceId in DescribeAddresses and for the "instance-id" filter; moto names
   only instances the address was associated with directly. Without any instance, InstanceId is
   left out (as EC2 does) instead of being an empty text.
"""
import copy
import hashlib
import sys

from cryptography.hazmat.primitives import serialization

import moto.ec2.models.amis as amis
import moto.ec2.models.elastic_ip_addresses as eips
import moto.ec2.models.elastic_network_interfaces as enis
import moto.ec2.models.key_pairs as key_pairs


# 1. Image file
class FreshCopies(list):
    def __iter__(self):
        return iter(copy.deepcopy(list(super().__iter__())))


amis.AMIS = FreshCopies(amis.AMIS)


# 2. Fingerprint of created RSA key pairs
def ec2_created_key_fingerprint(private_pem):
    key = serialization.load_pem_private_key(private_pem, password=None)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    digest = hashlib.sha1(der).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


_random_rsa_key_pair = key_pairs.random_rsa_key_pair


def random_rsa_key_pair():
    details = _random_rsa_key_pair()
    details["fingerprint"] = ec2_created_key_fingerprint(details["material"])
    return details


key_pairs.random_rsa_key_pair = random_rsa_key_pair  # what create_key_pair calls for RSA


# 3. Public-address filters of network interfaces
_eni_filter_value = enis.NetworkInterface.get_filter_value


def eni_filter_value(self, filter_name, method_name=None):
    if filter_name in ("addresses.association.public-ip", "association.public-ip"):
        return [self.public_ip] if self.public_ip else []
    return _eni_filter_value(self, filter_name, method_name)


enis.NetworkInterface.get_filter_value = eni_filter_value


# 4. Instance of an address associated through an interface
def address_instance_id(self):
    if self.instance:
        return self.instance.id
    if self.eni is not None and self.eni.instance is not None:
        return self.eni.instance.id
    return None


eips.ElasticAddress.instance_id = property(address_instance_id)
_address_filter_value = eips.ElasticAddress.get_filter_value


def address_filter_value(self, filter_name, method_name=None):
    if filter_name == "instance-id":
        return self.instance_id
    return _address_filter_value(self, filter_name, method_name)


eips.ElasticAddress.get_filter_value = address_filter_value

from moto.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
