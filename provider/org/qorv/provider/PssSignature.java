package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.SignatureException;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.InvalidParameterSpecException;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;

/**
 * RSASSA-PSS with a PSSParameterSpec (SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512 for the
 * message and for MGF1, any salt the key allows), set before or after initSign as the platform's
 * providers take it: the encoding made here, then signed by the card's raw private-key
 * operation.
 */
final class PssSignature extends CardSignature<CardPrivateKey> {
  private PSSParameterSpec spec;
  private Hashes hash;
  private MessageDigest digest;

  /** RSASSA-PSS, whose parameters the caller sets. */
  PssSignature() {
    super("RSASSA-PSS", CardPrivateKey.class);
  }

  /** A name with fixed parameters, such as SHA256withRSA/PSS: that digest, salt as long. */
  PssSignature(Hashes fixed) {
    this();
    spec = new PSSParameterSpec(fixed.standardName, "MGF1",
        new MGF1ParameterSpec(fixed.standardName), fixed.length(),
        PSSParameterSpec.TRAILER_FIELD_BC);
    hash = fixed;
    digest = fixed.newDigest();
  }

  @Override
  protected void engineSetParameter(AlgorithmParameterSpec params)
      throws InvalidAlgorithmParameterException {
    Hashes checked = Pss.check(params);
    PSSParameterSpec candidate = (PSSParameterSpec) params;
    CardPrivateKey key = cardKey();
    if (key != null && candidate.getSaltLength() > Pss.maxSalt(checked, key.modulusBits())) {
      throw new InvalidAlgorithmParameterException(saltTooLong(candidate, checked, key));
    }
    parametersChanged(params);
    spec = candidate;
    hash = checked;
    digest = checked.newDigest();
  }

  @Override
  AlgorithmParameterSpec parameters() {
    return spec;
  }

  @Override
  void checkKey(CardPrivateKey key) throws InvalidKeyException {
    if (spec != null && spec.getSaltLength() > Pss.maxSalt(hash, key.modulusBits())) {
      throw new InvalidKeyException(saltTooLong(spec, hash, key));
    }
  }

  private static String saltTooLong(PSSParameterSpec params, Hashes digestUsed,
      CardPrivateKey key) {
    return "a salt of " + params.getSaltLength() + " bytes is too long for a "
        + key.modulusBits() + "-bit key with " + digestUsed.standardName + ": at most "
        + Pss.maxSalt(digestUsed, key.modulusBits());
  }

  @Override
  void clearData() {
    if (digest != null) {
      digest.reset();
    }
  }

  @Override
  void addData(byte[] data, int offset, int length) throws SignatureException {
    if (digest == null) {
      throw new SignatureException("RSASSA-PSS needs a PSSParameterSpec: call setParameter");
    }
    digest.update(data, offset, length);
  }

  @Override
  byte[] signOnCard(CardPrivateKey key, SecureRandom random) throws SignatureException {
    if (spec == null) {
      throw new SignatureException("RSASSA-PSS needs a PSSParameterSpec: call setParameter");
    }
    byte[] encoded = Pss.encode(digest.digest(), hash, Pss.mgfDigest(spec), spec.getSaltLength(),
        key.modulusBits(), random);
    return raw(key, encoded);
  }

  @Override
  protected AlgorithmParameters engineGetParameters() {
    if (spec == null) {
      return null;
    }
    for (String name : new String[] {"RSASSA-PSS", "PSS"}) {
      try {
        AlgorithmParameters params = AlgorithmParameters.getInstance(name);
        params.init(spec);
        return params;
      } catch (NoSuchAlgorithmException | InvalidParameterSpecException e) {
        // try the other name: Android's providers know it as PSS
      }
    }
    return null;
  }
}
