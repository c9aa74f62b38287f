result = where(Department.city == "Paris").select(Department.name).to_dict()
