tern_unit_test(SignInFailureTests ICU::uc)
