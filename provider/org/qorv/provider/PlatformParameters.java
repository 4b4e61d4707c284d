package org.qorv.provider;

import java.io.IOException;
import java.security.AlgorithmParameters;
import java.security.AlgorithmParametersSpi;
import java.security.NoSuchAlgorithmException;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.InvalidParameterSpecException;

/**
 * Platform parameters (OAEP, RSASSA-PSS) under this provider's name, for a client that asks the
 * provider of the cipher or signature for them (BouncyCastle's CMS recipients and signers do);
 * their encoding is the platform's. Every call goes to the first other installed provider that
 * knows one of the names.
 */
final class PlatformParameters extends AlgorithmParametersSpi {
  private final AlgorithmParameters parameters;

  PlatformParameters(String... names) throws NoSuchAlgorithmException {
    parameters = Platform.offering("AlgorithmParameters", names,
        AlgorithmParameters::getInstance);
  }

  @Override
  protected void engineInit(AlgorithmParameterSpec spec) throws InvalidParameterSpecException {
    parameters.init(spec);
  }

  @Override
  protected void engineInit(byte[] encoded) throws IOException {
    parameters.init(encoded);
  }

  @Override
  protected void engineInit(byte[] encoded, String format) throws IOException {
    parameters.init(encoded, format);
  }

  @Override
  protected <T extends AlgorithmParameterSpec> T engineGetParameterSpec(Class<T> type)
      throws InvalidParameterSpecException {
    return parameters.getParameterSpec(type);
  }

  @Override
  protected byte[] engineGetEncoded() throws IOException {
    return parameters.getEncoded();
  }

  @Override
  protected byte[] engineGetEncoded(String format) throws IOException {
    return parameters.getEncoded(format);
  }

  @Override
  protected String engineToString() {
    return parameters.toString();
  }
}
