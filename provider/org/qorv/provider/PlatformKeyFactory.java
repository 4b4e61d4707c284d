package org.qorv.provider;

import java.security.InvalidKeyException;
import java.security.Key;
import java.security.KeyFactory;
import java.security.KeyFactorySpi;
import java.security.NoSuchAlgorithmException;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.spec.InvalidKeySpecException;
import java.security.spec.KeySpec;

/**
 * A platform key factory under this provider's name, for a client that asks the provider it
 * agrees on a key with for the factory of the peer's public key as well (BouncyCastle's CMS
 * does, for the originator's key of an EnvelopedData to an EC key). Every call goes to the
 * first other installed provider's factory of that name.
 */
final class PlatformKeyFactory extends KeyFactorySpi {
  private final KeyFactory factory;

  PlatformKeyFactory(String... names) throws NoSuchAlgorithmException {
    factory = Platform.offering("KeyFactory", names, KeyFactory::getInstance);
  }

  @Override
  protected PublicKey engineGeneratePublic(KeySpec keySpec) throws InvalidKeySpecException {
    return factory.generatePublic(keySpec);
  }

  @Override
  protected PrivateKey engineGeneratePrivate(KeySpec keySpec) throws InvalidKeySpecException {
    return factory.generatePrivate(keySpec);
  }

  @Override
  protected <T extends KeySpec> T engineGetKeySpec(Key key, Class<T> keySpec)
      throws InvalidKeySpecException {
    return factory.getKeySpec(key, keySpec);
  }

  @Override
  protected Key engineTranslateKey(Key key) throws InvalidKeyException {
    return factory.translateKey(key);
  }
}
