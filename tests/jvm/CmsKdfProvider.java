package org.qorv.test;

import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.SecureRandom;
import java.security.Security;
import java.security.spec.AlgorithmParameterSpec;
import java.util.Map;
import java.util.function.Supplier;
import javax.crypto.KeyAgreement;
import javax.crypto.KeyAgreementSpi;
import javax.crypto.SecretKey;
import javax.crypto.spec.SecretKeySpec;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.crypto.Digest;
import org.bouncycastle.crypto.generators.KDF2BytesGenerator;
import org.bouncycastle.crypto.params.KDFParameters;
import org.bouncycastle.crypto.util.DigestFactory;
import org.bouncycastle.jcajce.spec.UserKeyingMaterialSpec;
import org.bouncycastle.operator.DefaultSecretKeySizeProvider;

/**
 * What BouncyCastle's CMS asks of the JCA, by OID, to open an ECDH KeyAgreeRecipientInfo, where
 * no installed provider serves it for a card key. The key agreement schemes (ECDH, then the
 * ANSI X9.63 KDF over the shared secret): BouncyCastle's own provider serves them for keys in
 * software only, and the card's provider serves plain ECDH; so this one makes the ECDH with the
 * card's provider (its one private-key operation) and derives the key-encryption key with
 * BouncyCastle's KDF, over the ECC-CMS-SharedInfo that CMS hands in as a UserKeyingMaterialSpec.
 * And the EC KeyFactory by its OID (id-ecPublicKey), for the originator's public key: the
 * platform's, which knows it only by name.
 */
final class CmsKdfProvider extends Provider {
  private static final long serialVersionUID = 1L;
  // The dhSinglePass-stdDH schemes: sha1kdf (OpenSSL's default), then SEC 1's sha224kdf to
  // sha512kdf.
  private static final Map<String, Supplier<Digest>> SCHEMES = Map.of(
      "1.3.133.16.840.63.0.2", DigestFactory::createSHA1,
      "1.3.132.1.11.0", DigestFactory::createSHA224,
      "1.3.132.1.11.1", DigestFactory::createSHA256,
      "1.3.132.1.11.2", DigestFactory::createSHA384,
      "1.3.132.1.11.3", DigestFactory::createSHA512);

  CmsKdfProvider(Provider ecdh) {
    super("QorvTestCmsKdf", "1.0", "CMS's ECDH key agreements over another provider's ECDH");
    for (Map.Entry<String, Supplier<Digest>> scheme : SCHEMES.entrySet()) {
      putService(new Service(this, "KeyAgreement", scheme.getKey(), Agreement.class.getName(),
          null, null) {
        @Override
        public Object newInstance(Object constructorParameter) {
          return new Agreement(ecdh, scheme.getValue());
        }
      });
    }
    Service platformEc = Security.getProviders("KeyFactory.EC")[0].getService("KeyFactory", "EC");
    putService(new Service(this, "KeyFactory", "1.2.840.10045.2.1", platformEc.getClassName(),
        null, null) {
      @Override
      public Object newInstance(Object constructorParameter) throws NoSuchAlgorithmException {
        return platformEc.newInstance(constructorParameter);
      }
    });
  }

  private static final class Agreement extends KeyAgreementSpi {
    private final Provider provider;
    private final Supplier<Digest> digest;
    private KeyAgreement ecdh;
    private byte[] sharedInfo;

    Agreement(Provider provider, Supplier<Digest> digest) {
      this.provider = provider;
      this.digest = digest;
    }

    @Override
    protected void engineInit(Key key, SecureRandom random) throws InvalidKeyException {
      try {
        engineInit(key, null, random);
      } catch (InvalidAlgorithmParameterException e) {
        throw new InvalidKeyException(e);
      }
    }

    @Override
    protected void engineInit(Key key, AlgorithmParameterSpec params, SecureRandom random)
        throws InvalidKeyException, InvalidAlgorithmParameterException {
      if (params != null && !(params instanceof UserKeyingMaterialSpec)) {
        throw new InvalidAlgorithmParameterException("only a UserKeyingMaterialSpec");
      }
      sharedInfo = params == null ? null
          : ((UserKeyingMaterialSpec) params).getUserKeyingMaterial();
      try {
        ecdh = KeyAgreement.getInstance("ECDH", provider);
      } catch (NoSuchAlgorithmException e) {
        throw new InvalidKeyException(e);
      }
      ecdh.init(key);
    }

    @Override
    protected Key engineDoPhase(Key key, boolean lastPhase) throws InvalidKeyException {
      return ecdh.doPhase(key, lastPhase);
    }

    @Override
    protected SecretKey engineGenerateSecret(String algorithm) throws NoSuchAlgorithmException {
      int bits = DefaultSecretKeySizeProvider.INSTANCE.getKeySize(
          new ASN1ObjectIdentifier(algorithm));
      if (bits <= 0) {
        throw new NoSuchAlgorithmException("no key size known for " + algorithm);
      }
      KDF2BytesGenerator kdf = new KDF2BytesGenerator(digest.get());
      kdf.init(new KDFParameters(ecdh.generateSecret(), sharedInfo));
      byte[] key = new byte[bits / 8];
      kdf.generateBytes(key, 0, key.length);
      return new SecretKeySpec(key, "AES");
    }

    @Override
    protected byte[] engineGenerateSecret() {
      throw new UnsupportedOperationException("CMS asks for a key of a wrap algorithm");
    }

    @Override
    protected int engineGenerateSecret(byte[] sharedSecret, int offset) {
      throw new UnsupportedOperationException("CMS asks for a key of a wrap algorithm");
    }
  }
}
