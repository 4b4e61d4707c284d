package org.qorv.provider;

import java.nio.file.Path;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;

/** A test class with OpenSSL's EC keys and certificates, made afresh in its own folder. */
abstract class WithEcFixtures {
  static EcFixtures fixtures;

  @BeforeAll
  static void makeKeys(@TempDir Path dir) throws Exception {
    fixtures = new EcFixtures(dir);
  }
}
